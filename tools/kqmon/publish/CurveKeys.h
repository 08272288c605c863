#pragma once
// CURVE key files. A key pair is a text file of two lines,
//   public-key = <40 characters of Z85>
//   secret-key = <40 characters of Z85>
// that only its owner may read; the public key alone is the same first
// line in a .pub file. An allow file lists public keys, one a line, bare or
// as a .pub file's line (so .pub files can be put together); a line that
// starts with # is a comment. No message ever quotes a secret key or a
// line of a key file.
#include <set>
#include <string>

#include "Backend.h"

struct CurveKeyPair {
    std::string publicKey, secret; // 32 bytes each
};

// Throws a start Error naming the file and what is wrong with it.
CurveKeyPair ReadKeyPair(const std::string &path);
std::set<std::string> ReadAllowList(const std::string &path);
// A publisher's public key, for a subscriber: a .pub file (or a bare key
// line). A file holding a secret key is refused: a publisher's secret stays
// on the publisher's machine.
std::string ReadPublicKey(const std::string &path);
// Writes DIR/kqmon.key and DIR/kqmon.pub from Z85 keys through `backend`;
// refuses to replace either or to follow a link. Throws a start Error.
void WriteKeyPair(platform::Backend &backend, const std::string &dir, const std::string &publicZ85,
                  const std::string &secretZ85);
