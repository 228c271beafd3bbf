// sign-program: the maker's release step that signs a program or installer.
//
//   sign-program --cert C --key K --tsa-cert T --tsa-key TK FILE
//
// Signs FILE with the code-signing certificate C and its key K (a detached CMS
// signature), has the time-stamping authority T with its key TK stamp that
// signature (an RFC 3161 token), and appends both as the signature block that the
// update script checks. FILE keeps its permissions and is replaced in one rename.
//
// Both parts are made in this process with OpenSSL's library, as `openssl cms -sign
// -binary -md sha256` and `openssl ts -query -sha256 -cert` then `openssl ts -reply
// -token_out` with the authority's settings (kTimeStampAuthorityConfig) make them.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "install/script/signature_block.h"
#include "os/files.h"
#include "os/process.h"

namespace {

namespace fs = std::filesystem;
using kestrune::os::read_bounded;

constexpr std::uint64_t kFileLimit = 0x40000000;
// A certificate or key file is small; anything larger is not one.
constexpr std::uint64_t kCredentialLimit = 1 << 20;
// The authority's policy, as its settings name it.
constexpr const char* kTimeStampPolicy = "1.3.6.1.4.1.4146.2.3";

int usage() {
  std::fputs("usage: sign-program --cert C --key K --tsa-cert T --tsa-key TK FILE\n", stderr);
  return 2;
}

int failed(const std::string& text) {
  std::fprintf(stderr, "sign-program: %s\n", text.c_str());
  return 1;
}

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Bio = Owned<BIO, BIO_free_all>;
using Cert = Owned<X509, X509_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cms = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using TsReq = Owned<TS_REQ, TS_REQ_free>;
using TsResp = Owned<TS_RESP, TS_RESP_free>;
using TsContext = Owned<TS_RESP_CTX, TS_RESP_CTX_free>;
using Imprint = Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using Algorithm = Owned<X509_ALGOR, X509_ALGOR_free>;
using Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Object = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using BigNumber = Owned<BIGNUM, BN_free>;

std::expected<std::string, std::string> read_whole(const fs::path& path, std::uint64_t limit) {
  auto file = kestrune::os::open_read_no_follow(path);
  if (!file) return std::unexpected("cannot open " + path.string() + ": " + file.error().text);
  auto bytes = read_bounded(file->get(), limit);
  if (!bytes) return std::unexpected("cannot read " + path.string() + ": " + bytes.error().text);
  return *bytes;
}

Bio memory_of(const std::string& bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The bytes written to a memory BIO so far.
std::string contents_of(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The PEM object in the file `path` that `Read` takes (a certificate or a private key);
// `what` names it when the file holds none.
template <typename Pem, auto Read>
std::expected<Pem, std::string> load_pem(const std::string& path, const std::string& what) {
  auto text = read_whole(path, kCredentialLimit);
  if (!text) return std::unexpected(text.error());
  Bio bio = memory_of(*text);
  Pem object(bio ? Read(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!object) return std::unexpected("not " + what + ": " + path);
  return object;
}

std::expected<Cert, std::string> load_certificate(const std::string& path) {
  return load_pem<Cert, PEM_read_bio_X509>(path, "a certificate");
}

std::expected<Key, std::string> load_key(const std::string& path) {
  return load_pem<Key, PEM_read_bio_PrivateKey>(path, "a private key");
}

// The detached CMS signature (DER) of `content` by `cert` with `key`, SHA-256.
std::expected<std::string, std::string> cms_signature(const std::string& content, X509* cert, EVP_PKEY* key) {
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms || CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), CMS_BINARY) == nullptr) {
    return std::unexpected("the CMS signature failed");
  }
  Bio in = memory_of(content);
  Bio out(BIO_new(BIO_s_mem()));
  if (!in || !out || CMS_final(cms.get(), in.get(), nullptr, flags) != 1 || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    return std::unexpected("the CMS signature failed");
  }
  return contents_of(out.get());
}

// The time-stamp request for `data`: its SHA-256 imprint, a 64-bit nonce, and the
// authority's certificate asked for in the token.
TsReq time_stamp_request(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) return nullptr;
  TsReq request(TS_REQ_new());
  Imprint imprint(TS_MSG_IMPRINT_new());
  Algorithm algorithm(X509_ALGOR_new());
  if (!request || !imprint || !algorithm) return nullptr;
  X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  unsigned char nonce_bytes[8];
  if (RAND_bytes(nonce_bytes, sizeof nonce_bytes) != 1) return nullptr;
  BigNumber nonce_number(BN_bin2bn(nonce_bytes, sizeof nonce_bytes, nullptr));
  Integer nonce(nonce_number ? BN_to_ASN1_INTEGER(nonce_number.get(), nullptr) : nullptr);
  if (!nonce || TS_REQ_set_version(request.get(), 1) != 1 ||
      TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), digest, static_cast<int>(digest_size)) != 1 ||
      TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 || TS_REQ_set_nonce(request.get(), nonce.get()) != 1 ||
      TS_REQ_set_cert_req(request.get(), 1) != 1) {
    return nullptr;
  }
  return request;
}

// The RFC 3161 token (DER) over `data` that the authority `cert` with `key` grants,
// its clock being this machine's.
std::expected<std::string, std::string> time_stamp_token(const std::string& data, X509* cert, EVP_PKEY* key) {
  const std::unexpected<std::string> failure("the time stamp failed");
  TsReq request = time_stamp_request(data);
  Bio request_der(BIO_new(BIO_s_mem()));
  if (!request || !request_der || i2d_TS_REQ_bio(request_der.get(), request.get()) != 1) return failure;

  TsContext context(TS_RESP_CTX_new());
  Object policy(OBJ_txt2obj(kTimeStampPolicy, 1));
  if (!context || !policy || TS_RESP_CTX_set_signer_cert(context.get(), cert) != 1 ||
      TS_RESP_CTX_set_signer_key(context.get(), key) != 1 ||
      TS_RESP_CTX_set_def_policy(context.get(), policy.get()) != 1 ||
      TS_RESP_CTX_add_md(context.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_signer_digest(context.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_ess_cert_id_digest(context.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_accuracy(context.get(), 1, 0, 0) != 1) {
    return failure;
  }
  TsResp response(TS_RESP_create_response(context.get(), request_der.get()));
  if (!response) return failure;
  if (ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response.get()))) != TS_STATUS_GRANTED) {
    return failure;
  }
  PKCS7* token = TS_RESP_get_token(response.get());
  Bio out(BIO_new(BIO_s_mem()));
  if (token == nullptr || !out || i2d_PKCS7_bio(out.get(), token) != 1) return failure;
  return contents_of(out.get());
}

}  // namespace

int main(int argc, char** argv) {
  kestrune::os::ignore_sigpipe();
  std::map<std::string, std::string> options;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--cert" || arg == "--key" || arg == "--tsa-cert" || arg == "--tsa-key") && i + 1 < argc) {
      options[std::string(arg)] = argv[++i];
    } else if (file.empty() && !arg.starts_with("--")) {
      file = arg;
    } else {
      return usage();
    }
  }
  if (file.empty() || options.size() != 4) return usage();

  struct stat info{};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return failed("not a file: " + file);

  auto signer = load_certificate(options["--cert"]);
  if (!signer) return failed(signer.error());
  auto signer_key = load_key(options["--key"]);
  if (!signer_key) return failed(signer_key.error());
  auto authority = load_certificate(options["--tsa-cert"]);
  if (!authority) return failed(authority.error());
  auto authority_key = load_key(options["--tsa-key"]);
  if (!authority_key) return failed(authority_key.error());

  // The bytes signed are read once; the file written back is exactly those plus the block.
  auto bytes = read_whole(file, kFileLimit);
  if (!bytes) return failed(bytes.error());
  auto cms_der = cms_signature(*bytes, signer->get(), signer_key->get());
  if (!cms_der) return failed(cms_der.error());
  auto token_der = time_stamp_token(*cms_der, authority->get(), authority_key->get());
  if (!token_der) return failed(token_der.error());
  if (cms_der->size() > kestrune::install::kSignaturePartLimit ||
      token_der->size() > kestrune::install::kSignaturePartLimit) {
    return failed("the signature parts are unreadable or too large");
  }

  *bytes += kestrune::install::signature_block(*cms_der, *token_der);
  const fs::path target = fs::absolute(file);
  if (auto written = kestrune::os::write_file_atomically(target, *bytes); !written) {
    return failed("cannot replace " + file + ": " + written.error().text);
  }
  ::chmod(target.c_str(), info.st_mode & 07777);
  return 0;
}
