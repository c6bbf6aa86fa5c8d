// The executable: everything happens in app_lib::run.
#include "run.hpp"

int main(int argc, char** argv) {
  app_lib::run(shell::automation_requested(argc, argv));
}
