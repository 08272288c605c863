#include "CurveKeys.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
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

// What a line of a key file says. kqmon's files are "name = value" lines
// and bare keys; ZeroMQ's certificates (its ZPL text, as its tools and
// pyzmq write them) put the keys in a section, quoted:
//   metadata
//       name = "rig1"
//   curve
//       public-key = "<Z85>"
//       secret-key = "<Z85>"
// A key counts at the top level or in `curve`, never in another section.
struct KeyLine {
    unsigned number = 0;
    bool counts = false; // at the top level or in curve
    bool inCurve = false;
    bool bare = false;   // a line that is only a key (or what should be one)
    std::string name, value;
};

bool IsSectionName(const std::string &text)
{
    return !text.empty() && text.size() < 40 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$-_@.&+/") ==
               std::string::npos;
}

// A value as ZPL writes it: quoted ("..." or '...'), or up to the first
// blank; a # comment may follow.
std::string ValueOf(const std::string &text)
{
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        const size_t close = text.find(text[0], 1);
        if (close == std::string::npos)
            return text; // no key: it is refused as one
        const std::string after = Trim(text.substr(close + 1));
        return after.empty() || after[0] == '#' ? text.substr(1, close - 1) : text;
    }
    const size_t blank = text.find_first_of(" \t");
    if (blank == std::string::npos)
        return text;
    const std::string after = Trim(text.substr(blank));
    return after[0] == '#' ? text.substr(0, blank) : text;
}

std::vector<KeyLine> ReadKeyLines(std::istream &in)
{
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    const auto indented = [&](size_t i) {
        const size_t first = lines[i].find_first_not_of(" \t\r");
        return first != std::string::npos && first > 0 && lines[i][first] != '#';
    };
    std::vector<KeyLine> said;
    std::string section;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string text = Trim(lines[i]);
        if (text.empty() || text[0] == '#') // only at a line's start: # is one of Z85's characters
            continue;
        KeyLine k;
        k.number = unsigned(i + 1);
        if (!indented(i)) {
            section.clear();
            // A section: curve, metadata, or a name with lines indented
            // under it. A key is 40 characters, no section name.
            if (text.find('=') == std::string::npos && IsSectionName(text) &&
                (text == "curve" || text == "metadata" || (i + 1 < lines.size() && indented(i + 1)))) {
                section = text;
                continue;
            }
        }
        k.inCurve = section == "curve";
        k.counts = section.empty() || k.inCurve;
        const size_t eq = text.find('=');
        // Z85 has = among its characters: a line that is a key is one.
        if (eq == std::string::npos || (section.empty() && Decode(text))) {
            k.bare = true;
            k.value = text;
        } else {
            k.name = Trim(text.substr(0, eq));
            k.value = ValueOf(Trim(text.substr(eq + 1)));
        }
        said.push_back(k);
    }
    return said;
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
    for (const KeyLine &k : ReadKeyLines(in)) {
        if (!k.counts || k.bare)
            continue;
        if (k.name == "public-key")
            publicKey = Decode(k.value);
        else if (k.name == "secret-key")
            secret = Decode(k.value);
    }
    if (!publicKey || !secret)
        throw Error{ErrorCategory::Start, "the key file " + path +
                                              " holds no key pair (public-key = and secret-key = lines, " +
                                              "as kqmon --make-keys writes, or a ZeroMQ secret certificate)"};
    return {*publicKey, *secret};
}

std::set<std::string> ReadAllowList(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw Error{ErrorCategory::Start, "cannot read the allow file " + path};
    std::set<std::string> keys;
    for (const KeyLine &k : ReadKeyLines(in)) {
        if (k.name == "secret-key" || k.value.find("secret-key") != std::string::npos)
            throw Error{ErrorCategory::Start, "the allow file " + path + " holds a secret key on line " +
                                                  std::to_string(k.number) + "; list public keys only"};
        if (!k.counts || (k.inCurve && k.name != "public-key"))
            continue; // a certificate's metadata
        if (!k.bare && k.name != "public-key")
            throw Error{ErrorCategory::Start, "the allow file " + path + ": line " + std::to_string(k.number) +
                                                  " is not a public key (40 characters of Z85)"};
        const std::optional<std::string> key = Decode(k.value);
        if (!key)
            throw Error{ErrorCategory::Start, "the allow file " + path + ": line " + std::to_string(k.number) +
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
    std::optional<std::string> key;
    bool found = false;
    for (const KeyLine &k : ReadKeyLines(in)) {
        if (k.name == "secret-key" || k.value.find("secret-key") != std::string::npos)
            throw Error{ErrorCategory::Start, "the publisher's key file " + path +
                                                  " holds a secret key; give its kqmon.pub (or its public "
                                                  "certificate), the public key alone"};
        if (found || !k.counts || !(k.bare || k.name == "public-key"))
            continue; // the first key counts; a secret further on is still refused above
        key = Decode(k.value);
        found = true;
    }
    if (!key)
        throw Error{ErrorCategory::Start, "the publisher's key file " + path +
                                              " holds no public key (a public-key = line, as " +
                                              "kqmon --make-keys writes into kqmon.pub, or a ZeroMQ public "
                                              "certificate)"};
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
