#include "support/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fake hub: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) fail("extension");
    X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, signer, NID_authority_key_identifier, "keyid");
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert, signer, NID_subject_alt_name,
                "DNS:huggingface.co,DNS:*.huggingface.co,DNS:*.hf.co,DNS:download.tolvar.app,"
                "DNS:support.tolvar.app,DNS:crash.tolvar.app,DNS:*.example.com,DNS:html.duckduckgo.com");
    }
    if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256())) fail("sign");
    return cert;
}

SSL_CTX* server_context(X509* cert, EVP_PKEY* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) fail("context");
    return ctx;
}

bool send_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

struct FakeHub::Tls {
    EVP_PKEY* ca_key = nullptr;
    X509* ca = nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* rogue_ca_key = nullptr;
    X509* rogue_ca = nullptr;
    X509* rogue_cert = nullptr;
    SSL_CTX* good = nullptr;
    SSL_CTX* rogue = nullptr;
    FakeHub* hub = nullptr;
    ~Tls() {
        SSL_CTX_free(good);
        SSL_CTX_free(rogue);
        X509_free(ca), X509_free(cert), X509_free(rogue_ca), X509_free(rogue_cert);
        EVP_PKEY_free(ca_key), EVP_PKEY_free(key), EVP_PKEY_free(rogue_ca_key);
    }
};


FakeHub::FakeHub(const std::filesystem::path& folder) : tls_(std::make_unique<Tls>()) {
    // A client that hangs up mid-answer must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    tls_->hub = this;
    tls_->ca_key = EVP_EC_gen("P-256");
    tls_->key = EVP_EC_gen("P-256");
    tls_->rogue_ca_key = EVP_EC_gen("P-256");
    if (!tls_->ca_key || !tls_->key || !tls_->rogue_ca_key) fail("keys");
    tls_->ca = make_cert(tls_->ca_key, "Tolvar test CA", nullptr, nullptr, true, 1);
    tls_->cert = make_cert(tls_->key, "fake hub", tls_->ca, tls_->ca_key, false, 2);
    tls_->rogue_ca = make_cert(tls_->rogue_ca_key, "Untrusted CA", nullptr, nullptr, true, 3);
    tls_->rogue_cert = make_cert(tls_->key, "fake hub", tls_->rogue_ca, tls_->rogue_ca_key, false, 4);
    tls_->good = server_context(tls_->cert, tls_->key);
    tls_->rogue = server_context(tls_->rogue_cert, tls_->key);
    SSL_CTX_set_tlsext_servername_callback(tls_->good, +[](SSL* ssl, int*, void* arg) -> int {
        auto* self = static_cast<FakeHub*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (!name) return SSL_TLSEXT_ERR_OK;
        std::lock_guard lock(self->lock_);
        if (self->untrusted_.contains(name)) SSL_set_SSL_CTX(ssl, self->tls_->rogue);
        return SSL_TLSEXT_ERR_OK;
    });
    SSL_CTX_set_tlsext_servername_arg(tls_->good, this);

    std::filesystem::create_directories(folder);
    ca_file_ = folder / "test-ca.pem";
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    if (!out || !PEM_write_X509(out, tls_->ca)) fail("ca file");
    std::fclose(out);

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
        fail("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHub::~FakeHub() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
        std::lock_guard lock(lock_);
        for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
}

std::string FakeHub::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeHub::set_handler(Handler handler) {
    std::lock_guard lock(lock_);
    handler_ = std::move(handler);
}

void FakeHub::set_untrusted_hosts(std::set<std::string> hosts) {
    std::lock_guard lock(lock_);
    untrusted_ = std::move(hosts);
}

std::vector<HubRequest> FakeHub::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

void FakeHub::clear_requests() {
    std::lock_guard lock(lock_);
    requests_.clear();
}

void FakeHub::accept_loop() {
    while (!stopping_) {
        int s = ::accept(listener_, nullptr, nullptr);
        if (s < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(lock_);
        sockets_.push_back(s);
        ++connections_;
        workers_.emplace_back([this, s] { serve(s); });
    }
}

void FakeHub::serve(int socket) {
    SSL* ssl = SSL_new(tls_->good);
    SSL_set_fd(ssl, socket);
    if (SSL_accept(ssl) == 1) {
        std::string buffer;
        char piece[16384];
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                int n = SSL_read(ssl, piece, sizeof piece);
                if (n <= 0) goto done;
                buffer.append(piece, static_cast<std::size_t>(n));
            }
            HubRequest request;
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            std::size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
            request.method = first.substr(0, sp1);
            request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
                std::size_t next = head.find("\r\n", at + 2);
                std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
                if (std::size_t colon = line.find(':'); colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    request.headers[lower(line.substr(0, colon))] = value;
                }
                at = next;
            }
            if (auto host = request.header("host")) request.host = host->substr(0, host->find(':'));
            std::size_t length = 0;
            if (auto cl = request.header("content-length")) length = std::stoul(*cl);
            while (buffer.size() < length) {
                int n = SSL_read(ssl, piece, sizeof piece);
                if (n <= 0) goto done;
                buffer.append(piece, static_cast<std::size_t>(n));
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);

            Handler handler;
            {
                std::lock_guard lock(lock_);
                requests_.push_back(request);
                handler = handler_;
            }
            HubReply reply = handler ? handler(request) : json_reply("not found", 404);
            if (reply.hang_up) goto done;
            std::uint64_t size = reply.synthetic_size ? reply.synthetic_size : reply.body.size();
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
            for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
            if (!reply.omit_length) out += "Content-Length: " + std::to_string(size) + "\r\n";
            out += "\r\n";
            if (!send_all(ssl, out)) goto done;
            std::uint64_t sent = 0;
            std::string pattern;
            if (reply.synthetic_size) pattern.assign(1 << 20, 'x');
            auto body_at = [&](std::uint64_t at, std::uint64_t n) {
                if (!reply.synthetic_size) return std::string_view(reply.body).substr(at, n);
                return std::string_view(pattern).substr(0, n);
            };
            std::uint64_t step = reply.throttle_bytes_per_s ? std::max<std::uint64_t>(1, reply.throttle_bytes_per_s / 20) : 1 << 20;
            while (sent < size) {
                std::uint64_t n = std::min<std::uint64_t>(step, size - sent);
                if (reply.close_after && sent + n > *reply.close_after) n = *reply.close_after - sent;
                if (reply.stall_after && sent < *reply.stall_after && sent + n > *reply.stall_after) n = *reply.stall_after - sent;
                if (n && !send_all(ssl, body_at(sent, n))) goto done;
                sent += n;
                if (reply.close_after && sent >= *reply.close_after) goto done;
                if (reply.stall_after && sent == *reply.stall_after) {
                    auto until = std::chrono::steady_clock::now() + reply.stall;
                    while (!stopping_ && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    if (stopping_) goto done;
                }
                if (reply.throttle_bytes_per_s) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (reply.omit_length) goto done;
        }
    }
done:
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(socket);
}

HubReply file_reply(const HubRequest& request, const std::string& bytes, const RangeKnobs& knobs) {
    HubReply reply;
    auto range = request.header("range");
    if (!range || knobs.ignore_range) {
        reply.body = bytes;
        return reply;
    }
    if (knobs.answer_416) return HubReply{416, {}, ""};
    std::string spec = range->substr(6);  // "bytes="
    std::uint64_t start = std::stoull(spec.substr(0, spec.find('-')));
    std::string end_text = spec.substr(spec.find('-') + 1);
    std::uint64_t end = end_text.empty() ? bytes.size() - 1 : std::min<std::uint64_t>(std::stoull(end_text), bytes.size() - 1);
    if (start >= bytes.size()) return HubReply{416, {}, ""};
    reply.status = 206;
    reply.body = bytes.substr(start, end - start + 1);
    std::uint64_t shown = knobs.wrong_start.value_or(start);
    std::string total = knobs.wrong_total.value_or(std::to_string(bytes.size()));
    reply.headers.emplace_back("Content-Range",
                               "bytes " + std::to_string(shown) + "-" + std::to_string(end) + "/" + total);
    return reply;
}

HubReply redirect_reply(int status, const std::string& location) {
    HubReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", location);
    reply.body = "moved";
    return reply;
}

HubReply json_reply(const std::string& body, int status) {
    HubReply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = body;
    return reply;
}

TestTls write_test_tls(const std::filesystem::path& folder) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!ca_key || !key) fail("keys");
    X509* ca = make_cert(ca_key, "Tolvar test CA", nullptr, nullptr, true, 1);
    X509* cert = make_cert(key, "test peer", ca, ca_key, false, 2);
    std::filesystem::create_directories(folder);
    TestTls out{folder / "test-ca.pem", folder / "peer-cert.pem", folder / "peer-key.pem"};
    auto write = [](const std::filesystem::path& path, auto&& put) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f || !put(f)) fail("pem file");
        std::fclose(f);
    };
    write(out.ca, [&](FILE* f) { return PEM_write_X509(f, ca) == 1; });
    write(out.cert, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
    write(out.key, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
    X509_free(ca), X509_free(cert);
    EVP_PKEY_free(ca_key), EVP_PKEY_free(key);
    return out;
}

FakeHub& shared_fake_hub() {
    static TempDir dir;
    static FakeHub hub(dir.path() / "hub");
    static const bool seam = [] {
        ::setenv("TOLVAR_TEST_HUB", hub.address().c_str(), 1);
        ::setenv("TOLVAR_TEST_CA_FILE", hub.ca_file().c_str(), 1);
        return true;
    }();
    (void)seam;
    return hub;
}

}  // namespace tolvar::testing
