// The certificate authorities this system trusts, found where OpenSSL's own tools find them:
// the file named by SSL_CERT_FILE, else OpenSSL's default file, and the hashed folders named by
// SSL_CERT_DIR (a list separated by ':'), else OpenSSL's default folder (on Debian the file and
// the folder that update-ca-certificates writes).
//
// Thread: any; reads the environment and the file system, keeps no state.
#pragma once

#include <openssl/x509_vfy.h>

namespace wendaro {

// Adds the system's trusted authorities to `store`: the file's certificates at once, the
// folders as a lookup made whenever a chain is verified, so that an authority added there
// later is found without a restart. True when the system has a store at all: the file gave a
// certificate, or a folder holds a hashed name ("5ed36f99.0").
bool load_system_trust(X509_STORE* store);

}  // namespace wendaro
