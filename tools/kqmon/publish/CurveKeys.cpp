#include "CurveKeys.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <zmq.h>

#include "Backend.h"

namespace fs = std::filesystem;

namespace {

std::string Trim(const std::string &s)
{
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The 32 bytes of a Z85 key, or nothing when `text` is not one.
std::optional<std::string> Decode(const std::string &text)
{
    if (text.size() != 40)
        return std::nullopt;
    unsigned char key[32];
    if (!zmq_z85_decode(key, text.c_str()))
        return std::nullopt;
    return std::string(reinterpret_cast<const char *>(key), sizeof key);
}

// A "name = value" line: the value of `name`.
bool Field(const std::string &line, const std::string &name, std::string &value)
{
    const size_t eq = line.find('=');
    if (eq == std::string::npos || Trim(line.substr(0, eq)) != name)
        return false;
    value = Trim(line.substr(eq + 1));
    return true;
}

void WriteFile(platform::Backend &backend, const fs::path &path, const std::string &text, bool secret)
{
    const std::string why = backend.NewKeyFile(path.string(), text, secret);
    if (why == "exists")
        throw Error{ErrorCategory::Start, "cannot write " + path.string() +
                                              ": it exists (kqmon never replaces a key, nor follows a link)"};
    if (!why.empty())
        throw Error{ErrorCategory::Start, "cannot write " + path.string() + ": " + why};
}

} // namespace

CurveKeyPair ReadKeyPair(const std::string &path)
{
    std::error_code error;
    const fs::perms perms = fs::status(path, error).permissions();
    std::ifstream in(path);
    if (error || !in)
        throw Error{ErrorCategory::Start, "cannot read the key file " + path};
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
        throw Error{ErrorCategory::Start,
                    "the key file " + path + " may be read by others; make it its owner's alone (chmod 600)"};
    std::optional<std::string> publicKey, secret;
    std::string line, value;
    while (std::getline(in, line)) {
        if (Field(line, "public-key", value))
            publicKey = Decode(value);
        else if (Field(line, "secret-key", value))
            secret = Decode(value);
    }
    if (!publicKey || !secret)
        throw Error{ErrorCategory::Start, "the key file " + path +
                                              " holds no key pair (public-key = and secret-key = lines, " +
                                              "as kqmon --make-keys writes)"};
    return {*publicKey, *secret};
}

std::set<std::string> ReadAllowList(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw Error{ErrorCategory::Start, "cannot read the allow file " + path};
    std::set<std::string> keys;
    std::string line, value;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') // not within a line: # is one of Z85's characters
            continue;
        if (line.find("secret-key") != std::string::npos)
            throw Error{ErrorCategory::Start, "the allow file " + path + " holds a secret key on line " +
                                                  std::to_string(number) + "; list public keys only"};
        if (!Field(line, "public-key", value))
            value = line;
        const std::optional<std::string> key = Decode(value);
        if (!key)
            throw Error{ErrorCategory::Start, "the allow file " + path + ": line " + std::to_string(number) +
                                                  " is not a public key (40 characters of Z85)"};
        keys.insert(*key);
    }
    return keys;
}

std::string ReadPublicKey(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw Error{ErrorCategory::Start, "cannot read the publisher's key file " + path};
    std::string line, value;
    std::optional<std::string> key;
    bool found = false;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.find("secret-key") != std::string::npos)
            throw Error{ErrorCategory::Start, "the publisher's key file " + path +
                                                  " holds a secret key; give its kqmon.pub, the " + "public key alone"};
        if (found)
            continue; // the first key counts; a secret further on is still refused above
        if (!Field(line, "public-key", value))
            value = line;
        key = Decode(value);
        found = true;
    }
    if (!key)
        throw Error{ErrorCategory::Start, "the publisher's key file " + path +
                                              " holds no public key (a public-key = line, as " +
                                              "kqmon --make-keys writes into kqmon.pub)"};
    return *key;
}

void WriteKeyPair(platform::Backend &backend, const std::string &dir, const std::string &publicZ85,
                  const std::string &secretZ85)
{
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        throw Error{ErrorCategory::Start, "cannot create " + dir + ": " + error.message()};
    const fs::path folder(dir);
    const fs::path keyPath = folder / "kqmon.key", pubPath = folder / "kqmon.pub";
    // Checked first, so that a refusal leaves no new secret behind.
    std::error_code exists;
    if (fs::symlink_status(pubPath, exists).type() != fs::file_type::not_found)
        throw Error{ErrorCategory::Start, "cannot write " + pubPath.string() +
                                              ": it exists (kqmon never replaces a key, nor follows a link)"};
    WriteFile(backend, keyPath, "# a kqmon key pair: keep this file to its owner\npublic-key = " + publicZ85 +
                           "\nsecret-key = " + secretZ85 + "\n",
              true);
    WriteFile(backend, pubPath, "public-key = " + publicZ85 + "\n", false);
}
