#include "tls/key_pair.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>
#include <climits>
#include <memory>
#include <string>

#include "common/secret.h"
#include "tls/pem.h"
#include "tls/providers.h"

namespace kelvane {

namespace {

// The ciphers of legacy PEM encryption that we accept, by their DEK-Info names.
constexpr std::array<std::string_view, 5> kPemCiphers = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC",
                                                         "AES-192-CBC", "AES-256-CBC"};

// The bytes of the key derivation's salt: the first eight of the IV.
constexpr size_t kSaltLength = 8;

// PEM readers call this for an encrypted key; -1 makes them fail instead of
// asking on the terminal, which OpenSSL's default callback would do.
int refusePassphrase(char*, int, int, void*) { return -1; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `der` is one DER SEQUENCE filling it exactly, as every decrypted
// traditional key (PKCS #1, SEC1, DSA) is.
bool isOneDerSequence(std::string_view der) {
  if (der.empty() || der.size() > LONG_MAX) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long length = 0;
  int tag = 0;
  int xclass = 0;
  int flags = ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(der.size()));
  ERR_clear_error();
  return (flags & 0x80) == 0 && (flags & V_ASN1_CONSTRUCTED) != 0 && tag == V_ASN1_SEQUENCE &&
         xclass == V_ASN1_UNIVERSAL && length == end - p;
}

// Undoes legacy PEM encryption ("DEK-Info: CIPHER,IV") of `block`, giving the
// plain body. The caller wipes the result.
Result<std::string> decryptBlock(const PemBlock& block, const std::string& dekInfo,
                                 std::string_view passphrase) {
  size_t comma = dekInfo.find(',');
  if (comma == std::string::npos) return fail("x509: malformed DEK-Info header");
  std::string name(trimBlanks(std::string_view(dekInfo).substr(0, comma)));
  std::string_view ivHex = trimBlanks(std::string_view(dekInfo).substr(comma + 1));

  bool known = false;
  for (std::string_view c : kPemCiphers) known = known || c == name;
  if (!known) return fail("x509: unsupported PEM cipher \"" + name + "\"");
  EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  if (!cipher)
    return fail("x509: PEM cipher " + name +
                " is not available: " + takeOpenSslErrors("not found in any provider"));

  size_t ivLength = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get()));
  std::array<unsigned char, EVP_MAX_IV_LENGTH> iv{};
  bool ivValid = ivHex.size() == 2 * ivLength && ivLength >= kSaltLength;
  for (size_t i = 0; ivValid && i < ivLength; ++i) {
    int high = hexValue(ivHex[2 * i]);
    int low = hexValue(ivHex[2 * i + 1]);
    ivValid = high >= 0 && low >= 0;
    iv[i] = static_cast<unsigned char>(high * 16 + low);
  }
  if (!ivValid)
    return fail("x509: invalid PEM IV: want " + std::to_string(2 * ivLength) + " hex digits");

  size_t blockSize = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get()));
  // Caught here rather than by the padding check, so a cut-off file is not taken
  // for a wrong pass phrase and nobody is asked for another one.
  if (block.data.empty() || block.data.size() % blockSize != 0 || block.data.size() > INT_MAX)
    return fail("x509: encrypted PEM body is not a whole number of " + std::to_string(blockSize) +
                "-byte blocks");
  if (passphrase.size() > INT_MAX) return fail("x509: pass phrase longer than 2147483647 bytes");

  // EVP_BytesToKey derives nothing from a null pointer, even with length 0.
  static const unsigned char kNoBytes = 0;
  const auto* passBytes = passphrase.data() != nullptr
                              ? reinterpret_cast<const unsigned char*>(passphrase.data())
                              : &kNoBytes;
  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
  struct KeyWipe {
    std::array<unsigned char, EVP_MAX_KEY_LENGTH>& key;
    ~KeyWipe() { OPENSSL_cleanse(key.data(), key.size()); }
  } keyWipe{key};

  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_BytesToKey(cipher.get(), EVP_md5(), iv.data(), passBytes,
                     static_cast<int>(passphrase.size()), 1, key.data(), nullptr) <= 0 ||
      EVP_DecryptInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), iv.data()) != 1)
    return fail("x509: cannot decrypt the PEM block: " + takeOpenSslErrors("set-up failed"));

  // Sized once: growing would leave copies of the plain key in freed memory.
  std::string plain(block.data.size() + blockSize, '\0');
  int updated = 0;
  int finished = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), out, &updated,
                        reinterpret_cast<const unsigned char*>(block.data.data()),
                        static_cast<int>(block.data.size())) != 1) {
    wipeString(plain);
    return fail("x509: cannot decrypt the PEM block: " + takeOpenSslErrors("update failed"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + updated, &finished) != 1) {
    wipeString(plain);
    ERR_clear_error();
    return fail(std::string(kWrongPassphraseText));
  }
  plain.resize(static_cast<size_t>(updated) + static_cast<size_t>(finished));
  // A wrong pass phrase leaves valid padding about once in 256 tries; the empty
  // first try would then never lead to a prompt and the key could not be used.
  // Garbage is recognised by its shape, so a damaged key still gets the key error.
  if (!isOneDerSequence(plain)) {
    wipeString(plain);
    return fail(std::string(kWrongPassphraseText));
  }
  return plain;
}

Result<X509StackPtr> parseCertificates(std::string_view certPem, X509Ptr& leaf) {
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) return fail("tls: out of memory");
  int index = 0;
  std::string_view rest = certPem;
  while (auto decoded = pemDecode(rest)) {
    rest = decoded->rest;
    if (decoded->block.type != "CERTIFICATE") continue;
    X509Ptr cert = parseDerCertificate(decoded->block.data);
    if (!cert)
      return fail("tls: certificate block " + std::to_string(index) +
                  " does not parse: " + takeOpenSslErrors("malformed DER"));
    ++index;
    if (!leaf) {
      leaf = std::move(cert);
    } else {
      if (sk_X509_push(chain.get(), cert.get()) <= 0) return fail("tls: out of memory");
      (void)cert.release();
    }
  }
  if (!leaf) return fail("tls: the certificate text holds no CERTIFICATE block");
  return chain;
}

Result<KeyPair> buildKeyPair(std::string_view certPem, std::string_view keyPem,
                             std::string_view passphrase) {
  std::optional<PemDecoded> decoded = pemDecode(keyPem);
  std::string keyInput;
  WipeOnExit keyInputWipe(keyInput);
  if (decoded) {
    PemBlock& block = decoded->block;
    WipeOnExit bodyWipe(block.data);
    if (const std::string* dekInfo = block.header("DEK-Info")) {
      Result<std::string> plain = decryptBlock(block, *dekInfo, passphrase);
      if (!plain) return fail(plain.error());
      PemBlock clear{block.type, {}, std::move(*plain)};
      WipeOnExit clearWipe(clear.data);
      keyInput = pemEncode(clear);
    } else {
      keyInput = pemEncode(block);
    }
  }

  KeyPair pair;
  Result<X509StackPtr> chain = parseCertificates(certPem, pair.leaf);
  if (!chain) return fail(chain.error());
  pair.chain = std::move(*chain);

  if (keyInput.empty()) return fail("tls: the key text holds no PEM block");
  if (keyInput.size() > INT_MAX) return fail("tls: the private key does not parse: too long");
  BioPtr bio(BIO_new_mem_buf(keyInput.data(), static_cast<int>(keyInput.size())));
  if (!bio) return fail("tls: out of memory");
  pair.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
  if (!pair.key)
    return fail("tls: the private key does not parse: " + takeOpenSslErrors("unknown format"));
  if (X509_check_private_key(pair.leaf.get(), pair.key.get()) != 1)
    return fail("tls: the private key does not match the certificate: " +
                takeOpenSslErrors("different public key"));
  return pair;
}

}  // namespace

X509Ptr parseDerCertificate(std::string_view der) {
  if (der.size() > LONG_MAX) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Bytes after the certificate would be silently dropped; treat them as damage.
  if (cert && p != end) {
    ERR_raise_data(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT, "trailing bytes after the DER");
    cert.reset();
  }
  return cert;
}

namespace {

X509Ptr copyCertificate(X509* cert, OSSL_LIB_CTX* library) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return nullptr;
  X509Ptr copy(X509_new_ex(library, nullptr));
  const unsigned char* p = der;
  X509* target = copy.get();
  if (copy && !d2i_X509(&target, &p, length)) (void)copy.release();  // d2i freed it
  OPENSSL_free(der);
  return copy;
}

}  // namespace

Result<KeyPair> copyKeyPair(const KeyPair& pair, OSSL_LIB_CTX* library) {
  KeyPair copy;
  copy.leaf = copyCertificate(pair.leaf.get(), library);
  copy.chain.reset(sk_X509_new_null());
  if (!copy.leaf || !copy.chain) return fail(takeOpenSslErrors("tls: cannot copy the certificate"));
  for (int i = 0; pair.chain && i < sk_X509_num(pair.chain.get()); ++i) {
    X509Ptr cert = copyCertificate(sk_X509_value(pair.chain.get(), i), library);
    if (!cert || !sk_X509_push(copy.chain.get(), cert.get())) {
      return fail(takeOpenSslErrors("tls: cannot copy the certificate chain"));
    }
    (void)cert.release();
  }
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(pair.key.get(), &der);
  if (length <= 0) return fail(takeOpenSslErrors("tls: cannot copy the private key"));
  const unsigned char* p = der;
  copy.key.reset(d2i_AutoPrivateKey_ex(nullptr, &p, length, library, nullptr));
  // The key's secret bytes do not outlive the copy.
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  if (!copy.key) return fail(takeOpenSslErrors("tls: cannot copy the private key"));
  return copy;
}

Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                            std::string_view passphrase) {
  (void)loadOpenSslProviders();
  // Stale entries from earlier calls on this thread would end up in our texts.
  ERR_clear_error();
  Result<KeyPair> pair = buildKeyPair(certPem, keyPem, passphrase);
  // Leave this thread's error queue as we found it: clean.
  ERR_clear_error();
  return pair;
}

}  // namespace kelvane
