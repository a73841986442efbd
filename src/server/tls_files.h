// The server's TLS files read into an OpenSSL context: its certificate and
// chain, its private key, and the certificates it trusts to verify a peer.
// Shared by the clients' TLS (tls.h) and the replication link's
// (peer_tls.h), so that both read the same files in the same way.
//
// Every function returns its failure as a status of one line that names the
// file and the reason (OpenSSL's text, or the key-file check's), never any
// of a key's bytes. REQUIRES for each: context is not null, and OpenSSL's
// error queue of this thread was cleared by the caller.
#ifndef VALUE_SERVER_TLS_FILES_H_
#define VALUE_SERVER_TLS_FILES_H_

#include <string>

#include "common/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace server {

// Keys are never asked a passphrase for (on a terminal, OpenSSL would ask).
void refuse_passphrases(ssl_ctx_st* context);

// The protocol every TLS context of the server keeps: TLS 1.2 and 1.3, with
// forward secrecy and an AEAD cipher only under 1.2 (1.3 has nothing else),
// no renegotiation and no compression.
status use_protocol_rules(ssl_ctx_st* context);

// The bytes of a certificate or CA file (not secret: anyone may read it), at
// most 4 MiB. file_kind names it in the failure ("TLS client CA file").
result<std::string> read_certificate_file(const char* file_kind, const std::string& path);

// The certificate from the PEM file, then the chain that follows it there,
// as the context's own.
status use_certificate_chain(ssl_ctx_st* context, const std::string& path);

// The private key of the key file (common/key_file.h: its mode and ACL are
// checked), which must match the certificate. REQUIRES: the certificate was
// used first (use_certificate_chain).
status use_private_key(ssl_ctx_st* context, const std::string& path);

// Trusts every certificate of the PEM file, held in `bytes`, as an anchor
// for verifying peers; with name_to_peers, also names them to a client as
// the CAs to choose its certificate from. Fails when the file holds none.
status trust_certificates(ssl_ctx_st* context, const char* file_kind, const std::string& path,
                          const std::string& bytes, bool name_to_peers);

}  // namespace server

#endif  // VALUE_SERVER_TLS_FILES_H_
