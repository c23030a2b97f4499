// The platform's Cryptoki (PKCS#11) definitions: structures, constants and the
// function list. Every file of the token layer includes them through here.
#pragma once

#include <p11-kit/pkcs11.h>
