#pragma once

// The korvun client library: credentials for a server workload, obtained with the
// identity token that the workload's platform issues instead of a stored secret.
//
//   NewClientConfig   builds a configuration from a client ID and the environment;
//   Authenticate      turns it into a client holding an access token;
//   Credentials       fetches named credentials for one server workload.
//
// Every call returns its result together with an error value (edge::Result); nothing
// here throws, prints or exits. An error's text() is "context: cause", and no error
// text carries a token, a password or a credential value. An error's text is one
// line: in the errors these calls return, every control character, whoever supplied
// it (a server's message, a redirect target, the environment), is written as its
// escape (\n, \r, \t, \x1b, \u0085, ...) and every other byte is unchanged.
//
// Threads. A configuration and a client are values whose methods are all const: any
// number of threads may call them at once, on one object or on copies, as long as
// no thread assigns to the object meanwhile. The calls share only the trust roots and
// the TLS context made on them (below, behind a lock); every exchange, the gRPC call
// included, opens a connection of its own.
//
// The host process. The library reads the environment (getenv) at every call and
// never writes it; it installs no log handler, signal handler or exit handler, and
// starts no thread of its own: every exchange, the gRPC call included, runs on the
// calling thread. protobuf logs through whatever the program has set
// (google::protobuf::SetLogHandler): a program that wants none of it on its standard
// error silences it itself. What is process-wide by nature stays so: OpenSSL
// initialises itself on first use; c-ares is initialised once (ares_library_init) for
// the host-name lookups and never cleaned up, since other code of the program (gRPC,
// for one) may rely on it too; the schema edge/korvun.proto is registered in
// protobuf's generated descriptor pool when the program starts. Another thread that
// calls setenv/putenv/unsetenv while a call here runs races with its getenv, as with
// any getenv.
//
// Trust. Servers are verified against SSL_CERT_FILE and SSL_CERT_DIR (":"-separated)
// as set at the call, or else the system's bundle (/etc/ssl/certs/ca-certificates.crt
// and the other places distributions use). The roots last read, and the one TLS
// context (OpenSSL's SSL_CTX) that every connection is made from on them, outlive the
// call that made them: they are kept, for every thread, for as long as both variables
// keep their values, so a run reads its bundle and sets up TLS once; a changed value
// takes effect at the next call. A bundle that is a pipe is read
// for 10 s at most, on top of the time bounds below.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "edge/error.h"

namespace edge {

class EdgeSdkClient;
namespace internal {
struct ClientAccess;
namespace limits {
struct Budgets;
}
}  // namespace internal

// Credential values by credential name.
using CredentialMap = std::map<std::string, std::string>;

// A configuration, as the rest of the system sees it.
class SdkClientConfig {
 public:
  virtual ~SdkClientConfig() = default;

  // Obtains the workload identity token from the source that the client ID's identity
  // type names (Google Cloud metadata server, GitHub Actions token service, or the
  // configured identity token) and exchanges it at the tenant's identity provider for
  // an access token. Fails with the reason when either step fails. An identity
  // provider reply that holds no access token is a success with an empty access
  // token; the edge controller then refuses the client's Credentials calls.
  // Time: each HTTP exchange (the identity token from the metadata server or token
  // service, then the access token) has 30 s to connect (name lookup, TCP and any
  // proxy tunnel), 10 s for the TLS handshake and 60 s in all, redirects included; so
  // Authenticate blocks 120 s at most with two exchanges, 60 s with one.
  virtual Result<EdgeSdkClient> Authenticate() const = 0;
  // The client ID URN, e.g. "urn:korvun:<tenant>:workload:github_idtoken".
  virtual std::string ClientID() const = 0;
  // The tenant's edge controller: "<tenant>.ec.<stack domain>:443".
  virtual std::string EdgeControllerHostPort() const = 0;
  // The identity token handed to NewClientConfig ("" when none was).
  virtual std::string IDToken() const = 0;
  // The tenant's identity provider: "<tenant>.id.<stack domain>".
  virtual std::string IdPHost() const = 0;
  // The version string carried in the user-agent texts.
  virtual std::string Version() const = 0;
};

// An authenticated client, as the rest of the system sees it.
class SdkClient {
 public:
  virtual ~SdkClient() = default;

  // Fetches the credentials named in `credentialNames` (split at every ",", nothing
  // trimmed) for the server workload `host`:`port` from the tenant's edge controller,
  // over TLS, bearing the access token. Blocks until the reply, for 60 s at most from
  // the start of the call (name lookup, proxy tunnel, handshake and reply), besides
  // the reading of a trust bundle that is a pipe (see Trust above).
  // Names the edge controller adds are passed through; a later duplicate wins.
  virtual Result<CredentialMap> Credentials(const std::string& host, std::uint16_t port,
                                            const std::string& credentialNames) const = 0;
};

// A configuration: a plain value, copied freely.
class EdgeSdkClientConfig final : public SdkClientConfig {
 public:
  Result<EdgeSdkClient> Authenticate() const override;
  std::string ClientID() const override { return clientID; }
  std::string EdgeControllerHostPort() const override;
  std::string IDToken() const override { return idToken; }
  std::string IdPHost() const override;
  std::string Version() const override { return version; }

 private:
  friend Result<EdgeSdkClientConfig> NewClientConfig(const std::string&, const std::string&,
                                                     const std::string&);
  friend struct internal::ClientAccess;
  EdgeSdkClientConfig(std::string clientID, std::string idToken, std::string version,
                      std::string tenant, std::string stackDomain);
  // Authenticate within the time bounds `budgets`.
  Result<EdgeSdkClient> authenticate(const internal::limits::Budgets& budgets) const;

  std::string clientID;
  std::string idToken;
  std::string version;
  std::string tenant;
  std::string stackDomain;
};

// Builds a configuration. An empty `clientID` falls back to the environment variable
// KORVUN_CLIENT_ID (when set, even to the empty text); KORVUN_STACK_DOMAIN, when set,
// replaces the default stack domain. `idToken` is the identity token for the
// gitlab_idtoken and terraform_idtoken identity types; `version` goes into user-agent
// texts. Fails when there is no client ID at all or it names no tenant (fewer than
// three ":"-separated fields), and when the tenant or the stack domain holds a
// character that would change the structure of a URL naming the tenant's hosts
// ("@", "/", "?", "#", ":", "[", "]", "\\", "%", a blank or a control character). An
// empty tenant and an empty stack domain are accepted.
Result<EdgeSdkClientConfig> NewClientConfig(const std::string& clientID, const std::string& idToken,
                                            const std::string& version);

// An authenticated client, made by Authenticate. Credentials leaves it unchanged, so
// one client serves any number of calls while its access token lasts.
class EdgeSdkClient final : public SdkClient {
 public:
  Result<CredentialMap> Credentials(const std::string& host, std::uint16_t port,
                                    const std::string& credentialNames) const override;

 private:
  friend class EdgeSdkClientConfig;
  friend struct internal::ClientAccess;

  explicit EdgeSdkClient(std::shared_ptr<const SdkClientConfig> config)
      : config(std::move(config)) {}

  // Credentials within the time bounds `budgets`, as every exchange below takes them.
  Result<CredentialMap> credentials(const std::string& host, std::uint16_t port,
                                    const std::string& credentialNames,
                                    const internal::limits::Budgets& budgets) const;

  // Field 4 of the client ID; fails when it has fewer than 5 fields.
  Result<std::string> getIdentityType() const;
  // The provider key ("gcp", "github", "gitlab", "terraform") of the identity type.
  Result<std::string> getIdentityTypeName() const;
  // The WorkloadAssessment document: the identity token under the member of the
  // identity type, and KORVUN_RESOURCE_SET_ID when it is not empty.
  Result<std::string> workloadAssessment() const;

  // Obtains the workload identity token into oidcToken from the source of the
  // identity type, unless the one held is good for more than a minute.
  MaybeError updateIdentityToken(const internal::limits::Budgets& budgets);
  // From the Google Cloud metadata server: the reply body, unchanged.
  MaybeError getGCPIdentityToken(const internal::limits::Budgets& budgets);
  // From the GitHub Actions token service named by ACTIONS_ID_TOKEN_REQUEST_URL and
  // ACTIONS_ID_TOKEN_REQUEST_TOKEN: the reply's text "value". A reply without one
  // leaves oidcToken empty.
  MaybeError getGitHubIdentityToken(const internal::limits::Budgets& budgets);
  // The access token: korvunToken when it is good for more than a minute, otherwise a
  // new one from the identity provider in exchange for an attestation that carries
  // oidcToken. Changes nothing.
  Result<std::string> getKorvunToken(const internal::limits::Budgets& budgets) const;

  std::shared_ptr<const SdkClientConfig> config;  // never null; immutable once shared
  std::string oidcToken;                          // the workload identity token
  std::string korvunToken;                        // the access token
};

}  // namespace edge
