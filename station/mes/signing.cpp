// Standard Webhooks' signatures (see signing.h), with OpenSSL's HMAC.
#include "mes/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace station::mes {

namespace {

// The prefix every secret's text must begin with; parseSecret cuts it off before decoding the key.
constexpr std::string_view kPrefix = "whsec_";

bool base64Char(char c)
{
    // Only the standard alphabet passes: URL-safe '-' and '_' do not, and '=' is taken off by
    // unbase64 before this check.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

std::string base64(std::string_view bytes)
{
    // Four characters for each started group of three bytes: 32 bytes make 11 groups, so 44
    // characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    // EVP_EncodeBlock returns how many characters it wrote; a negative count leaves the text
    // empty.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::optional<std::string> unbase64(std::string_view text)
{
    // EVP_DecodeBlock takes whole groups of four and skips blanks at either
    // end; the text is checked here first, so that nothing but base64 passes.
    std::string padded(text);
    size_t pads = 0;
    // At most two '=' come off and are counted, so a third stays behind and fails the alphabet
    // check below.
    while (!padded.empty() && padded.back() == '=' && pads < 2) {
        padded.pop_back();
        ++pads;
    }
    // No byte count leaves one lone character in a last group of four, so 5 or 9 characters are
    // refused.
    if (padded.empty() || padded.size() % 4 == 1) {
        return std::nullopt;
    }
    for (const char c : padded) {
        if (!base64Char(c)) {
            return std::nullopt;
        }
    }
    // How much padding a whole group of four still needs: 43 characters need 1, 42 need 2.
    const size_t missing = (4 - padded.size() % 4) % 4;
    // Padding that came with the text must be exactly what its length needs: "QUJD=" has one '='
    // where none is needed and is refused.
    if (pads != 0 && pads != missing) {
        return std::nullopt;
    }
    padded.append(missing, '=');
    std::string out(padded.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(padded.data()), static_cast<int>(padded.size()));
    if (n < 0 || static_cast<size_t>(n) < missing) {
        return std::nullopt;
    }
    // EVP_DecodeBlock turns each '=' into a zero byte, so those come off: 43 characters plus one
    // '=' decode to 33 bytes, and 32 remain.
    out.resize(static_cast<size_t>(n) - missing); // the padding's zero bytes
    return out;
}

bool parseSecret(std::string_view text, Secret &secret, std::string &why)
{
    if (text.empty()) {
        why = "empty; want whsec_ and the key in base64";
        return false;
    }
    if (text.substr(0, kPrefix.size()) != kPrefix) {
        why = "does not start with whsec_ (want whsec_ and the key in base64)";
        return false;
    }
    const std::optional<std::string> key = unbase64(text.substr(kPrefix.size()));
    if (!key) {
        why = "the key after whsec_ is not base64";
        return false;
    }
    // A 20-character key decodes to 15 bytes and is refused.
    if (key->size() < kMinKeyBytes) {
        why = "the key is " + std::to_string(key->size()) + " bytes; a secret has at least " +
              std::to_string(kMinKeyBytes);
        return false;
    }
    secret.key = *key;
    return true;
}

bool readSecretFile(const std::string &path, Secret &secret, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the MES secret " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    // Only the first line is read; an empty file gives "" and parseSecret then says the secret is
    // empty.
    std::getline(in, line);
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    std::string why;
    if (!parseSecret(line, secret, why)) {
        error = "the MES secret " + path + ": " + why;
        return false;
    }
    return true;
}

std::string signature(const Secret &secret, std::string_view id, int64_t timestampS, std::string_view body)
{
    std::string signedText;
    // The 24 covers the two dots and any int64 in decimal, which has at most 20 characters.
    signedText.reserve(id.size() + body.size() + 24);
    signedText.append(id).append(".").append(std::to_string(timestampS)).append(".").append(body);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secret.key.data(), static_cast<int>(secret.key.size()),
             reinterpret_cast<const unsigned char *>(signedText.data()), signedText.size(), mac, &length) == nullptr) {
        return "";
    }
    // SHA-256 gives 32 bytes, so the header is "v1," and 44 characters.
    return "v1," + base64(std::string_view(reinterpret_cast<const char *>(mac), length));
}

} // namespace station::mes
