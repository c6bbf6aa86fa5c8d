#pragma once
// The Secret Service schema of the program's credential entries: items carry the attributes
// "service" and "username" and are found by them alone (the schema's name is not matched).
#include <libsecret/secret.h>

namespace core::auth {

const SecretSchema* credential_schema();

}  // namespace core::auth
