// SPDX-License-Identifier: Apache-2.0
// Loading a large CA bundle for ssl-ca: the client's own load (the file read
// and parsed once into the roots list, TlsContext::engine()) against
// OpenSSL's store loader (SSL_CTX_load_verify_file, which the client used
// before, once per connection). Bundles of 2 to 50 MB of distinct
// self-signed certificates are made once per size in /tmp. No server.
//
//   build/bench/roots_bench --benchmark_min_time=0.01

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <string>

#include "store/mysql/tls_context.h"

namespace {

// A bundle of about `megabytes` MB: certificates with one key, each with
// its own subject and serial number.
std::string bundle(int megabytes) {
  static std::map<int, std::string> made;
  if (auto found = made.find(megabytes); found != made.end()) return found->second;
  const std::string path = "/tmp/dbupdate-roots-bench-" + std::to_string(megabytes) + "mb.pem";
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* out = BIO_new_file(path.c_str(), "w");
  long written = 0;
  for (long serial = 1; written < megabytes * 1000L * 1000L; ++serial) {
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(cert);
    const std::string cn = "dbupdate bench root " + std::to_string(serial);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    PEM_write_bio_X509(out, cert);
    written = BIO_tell(out);
    X509_free(cert);
  }
  BIO_free(out);
  EVP_PKEY_free(key);
  return made[megabytes] = path;
}

void ClientLoad(benchmark::State& state) {
  const std::string path = bundle(static_cast<int>(state.range(0)));
  dbupdate::store::mysql::TlsSettings settings;
  settings.mode = dbupdate::store::mysql::SslMode::verify_ca;
  settings.ca_file = path;
  for (auto _ : state) {
    dbupdate::store::mysql::TlsContext context(settings);
    auto engine = context.engine();
    if (!engine) state.SetLabel(engine.error().text);
    benchmark::DoNotOptimize(engine);
  }
}
// 50 MB is over the bound: refused at once.
BENCHMARK(ClientLoad)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(50)->Unit(benchmark::kMillisecond);

void OpensslStoreLoad(benchmark::State& state) {
  const std::string path = bundle(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_file(context, path.c_str()) != 1) state.SkipWithError("load failed");
    SSL_CTX_free(context);
  }
  state.SetLabel(std::to_string(state.range(0)) + " MB");
}
BENCHMARK(OpensslStoreLoad)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
