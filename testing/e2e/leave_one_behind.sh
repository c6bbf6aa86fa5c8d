#!/bin/sh
# Runs the browser as a desktop launcher might: leaving a short-lived process behind, whose
# parent has ended before it does. It must not stay as a zombie of the program.
sh -c 'sleep 0.3 &'
exec "$@"
