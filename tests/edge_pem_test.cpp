#include "edge/internal/pem.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "edge/internal/openssl_ptr.h"

namespace {

namespace pem = edge::internal::pem;

// Every certificate block of `text` as OpenSSL's PEM reader decodes it.
std::vector<std::string> readByOpenSsl(const std::string& text) {
  const edge::internal::openssl::BioPtr bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<std::string> found;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    if (std::string(name) == PEM_STRING_X509 || std::string(name) == PEM_STRING_X509_OLD) {
      found.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return found;
}

TEST(PemTest, FindsWhatOpenSslsReaderFindsInTheSystemBundle) {
  std::ifstream file("/etc/ssl/certs/ca-certificates.crt");
  const std::string bundle{std::istreambuf_iterator<char>(file), {}};
  const std::vector<std::string> expected = readByOpenSsl(bundle);
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(pem::certificates(bundle), expected);
}

TEST(PemTest, ReadsCertificateBlocksOnly) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"one_block", "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n", {"abc"}},
      {"old_label",
       "-----BEGIN X509 CERTIFICATE-----\nYWJj\n-----END X509 CERTIFICATE-----",
       {"abc"}},
      {"lines_joined",
       "-----BEGIN CERTIFICATE-----\nYW\nJj\nZA==\n-----END CERTIFICATE-----\n",
       {"abcd"}},
      {"carriage_returns_and_blanks",
       "-----BEGIN CERTIFICATE----- \r\nYW Jj\t\r\n-----END CERTIFICATE-----\r\n",
       {"abc"}},
      {"text_around_blocks",
       "# a root\nSubject: x\n-----BEGIN CERTIFICATE-----\nYQ==\n-----END CERTIFICATE-----\n"
       "between\n-----BEGIN CERTIFICATE-----\nYg==\n-----END CERTIFICATE-----\ntrailing",
       {"a", "b"}},
      {"other_labels_passed_over",
       "-----BEGIN PRIVATE KEY-----\nYQ==\n-----END PRIVATE KEY-----\n"
       "-----BEGIN TRUSTED CERTIFICATE-----\nYg==\n-----END TRUSTED CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nYw==\n-----END CERTIFICATE-----\n",
       {"c"}},
      {"block_not_base64_passed_over",
       "-----BEGIN CERTIFICATE-----\nY!==\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nYw==\n-----END CERTIFICATE-----\n",
       {"c"}},
      {"end_of_another_label_not_an_end",
       "-----BEGIN CERTIFICATE-----\nYQ==\n-----END PRIVATE KEY-----\n"
       "-----END CERTIFICATE-----\n",
       {}},
      {"block_never_ended", "-----BEGIN CERTIFICATE-----\nYQ==\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pem::certificates(c.text), c.expected) << c.name;
  }
}

}  // namespace
