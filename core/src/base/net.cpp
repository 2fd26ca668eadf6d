#include "base/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tovo {

namespace {

// libcurl's global state is set up once, before the first handle, from whichever thread
// gets there first.
void curl_ready() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
char ascii_lower(char c) { return ascii_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A part of a parsed URL, or the empty text when it has none.
std::string url_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(h, part, &s, flags) != CURLUE_OK || !s) return {};
  std::string out = s;
  curl_free(s);
  return out;
}

// As a browser reads an address: surrounding blanks and control characters dropped, tabs
// and line breaks inside removed.
std::string tidy_url(std::string_view text) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && edge(text.front())) text.remove_prefix(1);
  while (!text.empty() && edge(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// The scheme a text starts with ("mailto" of "mailto:x@y"), lower-cased, or none.
std::optional<std::string> leading_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = ascii_lower(text[i]);
    bool alpha = c >= 'a' && c <= 'z';
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += c;
  }
  return scheme;
}

Error stopped_error() { return Error("Остановлено", ErrorKind::stopped); }

// ---- HTTP transfer ------------------------------------------------------------------

// State of one transfer, shared with libcurl's callbacks. Callbacks never throw: they keep
// the exception here and return libcurl's abort value.
struct Transfer {
  Transfer(const Sink& s, std::stop_token st) : sink(s), stop(std::move(st)) {}
  const Sink& sink;
  std::stop_token stop;
  Response response;
  bool head_done = false;
  bool ended_by_sink = false;
  std::exception_ptr error;
  char errbuf[CURL_ERROR_SIZE] = {};
};

std::string_view strip_eol(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

long status_of(std::string_view line) {  // "HTTP/1.1 200 OK", "HTTP/2 302"
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long code = 0;
  for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    code = code * 10 + (line[i] - '0');
  return code;
}

// Hands the head to the sink; false when the sink wants no more.
bool deliver_head(Transfer& t) {
  t.head_done = true;
  if (t.sink.head && !t.sink.head(t.response)) {
    t.ended_by_sink = true;
    return false;
  }
  return true;
}

void header_line(Transfer& t, std::string_view line) {
  auto& headers = t.response.headers;
  if (line.starts_with("HTTP/")) {  // a new response: an interim one's headers are dropped
    headers.clear();
    t.response.status = status_of(line);
  } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += ' ';  // an obsolete folded line continues the previous value
    headers.back().second += trim(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
  }
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    if (t.stop.stop_requested()) return 0;
    if (t.head_done) return len;  // trailers after a chunked body
    auto line = strip_eol(std::string_view(p, len));
    if (!line.empty()) {
      header_line(t, line);
    } else if (t.response.status >= 200 || t.response.status == 0) {
      if (!deliver_head(t)) return 0;
    }
    return len;
  } catch (...) {
    t.error = std::current_exception();
    return 0;
  }
}

size_t on_body(char* p, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    if (t.stop.stop_requested()) return 0;
    if (!t.head_done && !deliver_head(t)) return 0;
    if (len > 0 && t.sink.body && !t.sink.body(std::string_view(p, len))) {
      t.ended_by_sink = true;
      return 0;
    }
    return len;
  } catch (...) {
    t.error = std::current_exception();
    return 0;
  }
}

// Sockets are opened close-on-exec, so a child started meanwhile inherits none of them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The descriptors this process has open, in no particular order.
std::vector<int> open_fds() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) fds.push_back(std::atoi(e->d_name));
    closedir(d);
  }
  return fds;
}

// A multi handle opens its wake-up socket pair without close-on-exec: the sockets that
// appeared while it was made get the flag. (A socket another thread opened meanwhile may
// get it too, which only keeps it out of programs started later, as ours are anyway.)
void close_new_sockets_on_exec(const std::vector<int>& before) {
  for (int fd : open_fds()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    struct stat st {};
    int flags = fcntl(fd, F_GETFD);
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && flags >= 0 && !(flags & FD_CLOEXEC))
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

NetFailure failure_of(CURLcode c) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT:
      return NetFailure::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return NetFailure::connect;
    default:
      return NetFailure::other;
  }
}

bool is_token(std::string_view s) {  // an HTTP method or header name
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

bool clean_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

List header_list(const Request& r) {
  List list;
  bool expect = false;
  auto add = [&](const std::string& line) {
    auto next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    list.release();
    list.reset(next);
  };
  for (auto& [name, value] : r.headers) {
    if (!is_token(name) || !clean_value(value))
      throw Error(fmt::format("Недопустимый заголовок запроса: {}", name));
    expect = expect || iequals(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
  }
  if (!expect) add("Expect:");  // no waiting for "100 Continue" before a large body
  return list;
}

void set_method(CURL* e, const Request& r) {
  if (!is_token(r.method)) throw Error(fmt::format("Недопустимый метод запроса: {}", r.method));
  bool with_body = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  }
  if (r.method != "GET" && r.method != "HEAD" && !(r.method == "POST" && with_body))
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
}

// Appends s to out with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal
// invalid subpart, as browsers decode).
void append_lossy(std::string& out, std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto in = [&](size_t i, unsigned lo, unsigned hi) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  size_t run = 0, i = 0;
  while (i < s.size()) {
    unsigned c = b(i);
    // Bytes of the sequence at i that fit a character so far, and the length it needs.
    size_t fit = 1, need = 1;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 2;
      fit += in(i + 1, 0x80, 0xbf);
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 3;
      if (in(i + 1, c == 0xe0 ? 0xa0 : 0x80, c == 0xed ? 0x9f : 0xbf)) fit += 1 + in(i + 2, 0x80, 0xbf);
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 4;
      if (in(i + 1, c == 0xf0 ? 0x90 : 0x80, c == 0xf4 ? 0x8f : 0xbf)) {
        fit = 2;
        if (in(i + 2, 0x80, 0xbf)) fit += 1 + in(i + 3, 0x80, 0xbf);
      }
    } else if (c >= 0x80) {
      need = 0;  // a continuation byte or one that never starts a character
    }
    if (fit == need) {
      i += fit;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += fit;
    run = i;
  }
  out.append(s.substr(run));
}

}  // namespace

// ---- Url ------------------------------------------------------------------------------

void Url::Free::operator()(CURLU* h) const { curl_url_cleanup(h); }

Url::Url(const Url& other) : h_(curl_url_dup(other.h_.get())) {
  if (!h_) throw std::bad_alloc();
}

Url& Url::operator=(const Url& other) {
  if (this != &other) *this = Url(other);
  return *this;
}

Url::~Url() = default;

std::string Url::text() const { return url_part(h_.get(), CURLUPART_URL); }
std::string Url::scheme() const { return url_part(h_.get(), CURLUPART_SCHEME); }
std::string Url::host() const { return url_part(h_.get(), CURLUPART_HOST); }

int Url::port() const {
  auto p = url_part(h_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p.empty() ? 0 : std::atoi(p.c_str());
}

bool is_loopback(const Url& url) {
  auto host = url.host();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a);
  }
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return iequals(host, "localhost");
}

// ---- Net ------------------------------------------------------------------------------

Net::Net(bool local_only, NetLimits limits) : local_only_(local_only), limits_(limits) {}

Url Net::check(std::string_view input) const {
  auto text = tidy_url(input);
  auto refuse_scheme = [&] {
    return Error(fmt::format("Поддерживаются только адреса http и https: {}", input));
  };
  if (text.find('\0') != std::string::npos)
    throw Error(fmt::format("Адрес не разобран: {}", input), std::string("в адресе нулевой байт"));
  curl_ready();
  Url url(curl_url());
  if (!url.h_) throw std::bad_alloc();
  if (auto rc = curl_url_set(url.handle(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    // A scheme libcurl cannot parse ("mailto:", "data:") is still a scheme we refuse.
    if (auto s = leading_scheme(text); s && *s != "http" && *s != "https") throw refuse_scheme();
    throw Error(fmt::format("Адрес не разобран: {}", input), std::string(curl_url_strerror(rc)));
  }
  if (auto s = url.scheme(); s != "http" && s != "https") throw refuse_scheme();
  auto host = url.host();
  if (std::any_of(host.begin(), host.end(), ascii_upper)) {
    std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
    curl_url_set(url.handle(), CURLUPART_HOST, host.c_str(), 0);
  }
  if (local_only() && !is_loopback(url))
    throw Error(fmt::format("Включён режим «Только на этом ПК»: запрос к {} не отправлен", url.host()));
  return url;
}

Http Net::client(std::string_view url) const { return Http(check(url), limits_, {}); }

Http Net::socket_client(std::string_view socket_path, std::string_view url) const {
  return Http(check(url), limits_, std::string(socket_path));
}

// ---- Http -----------------------------------------------------------------------------

struct Http::Multi {
  CURLM* m = nullptr;
  ~Multi() {
    if (m) curl_multi_cleanup(m);
  }
};

Http::Http(Url url, NetLimits limits, std::string socket)
    : url_(std::move(url)), limits_(limits), socket_(std::move(socket)), multi_(new Multi) {
  curl_ready();
  auto before = open_fds();
  multi_->m = curl_multi_init();
  if (!multi_->m) throw Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  close_new_sockets_on_exec(before);
}

Http::Http(Http&&) noexcept = default;
Http& Http::operator=(Http&&) noexcept = default;
Http::~Http() = default;

namespace {

HttpError multi_failed(CURLMcode mc) { return HttpError(curl_multi_strerror(mc), NetFailure::other); }

}  // namespace

// One transfer on the client's multi handle, driven by its owner in steps.
struct Http::Exchange {
  Exchange(Http& client, const Request& request, const Sink& sink, std::stop_token st);
  ~Exchange() {
    if (added) curl_multi_remove_handle(http.multi_->m, easy.get());
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Runs the transfer until it ends or `enough` (when given) holds.
  void drive(Clock::time_point deadline, const std::function<bool()>& enough);
  // After the end: what arrived, or the failure thrown.
  Response finish();

  struct Wake {
    CURLM* m;
    void operator()() const { curl_multi_wakeup(m); }
  };

  Http& http;
  std::stop_token stop;
  Transfer t;
  List headers;
  Easy easy;
  bool added = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<std::stop_callback<Wake>> wake;
};

Http::Exchange::Exchange(Http& client, const Request& request, const Sink& sink, std::stop_token st)
    : http(client), stop(st), t(sink, st), headers(header_list(request)), easy(curl_easy_init()) {
  if (!easy) throw Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURL* e = easy.get();
  const auto& limits = http.limits_;
  const auto& socket = http.socket_;
  curl_easy_setopt(e, CURLOPT_CURLU, http.url_.handle());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // Silence: less than one byte a second for that long ends the transfer.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(limits.silence.count())));
  if (!socket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  if (!socket.empty() || is_loopback(http.url_)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  set_method(e, request);
  CURLM* m = http.multi_->m;
  if (auto mc = curl_multi_add_handle(m, e)) throw multi_failed(mc);
  added = true;
  wake.emplace(stop, Wake{m});
}

void Http::Exchange::drive(Clock::time_point deadline, const std::function<bool()>& enough) {
  CURLM* m = http.multi_->m;
  while (!done && !(enough && enough())) {
    if (stop.stop_requested() || Clock::now() >= deadline) throw stopped_error();
    int running = 0;
    if (auto mc = curl_multi_perform(m, &running)) throw multi_failed(mc);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) {
        result = msg->data.result;
        done = true;
      }
    }
    if (!done && !(enough && enough())) {
      int wait = poll_timeout(deadline);
      if (wait < 0 || wait > 1000) wait = 1000;
      if (auto mc = curl_multi_poll(m, nullptr, 0, wait, nullptr)) throw multi_failed(mc);
    }
  }
}

Response Http::Exchange::finish() {
  if (t.error) std::rethrow_exception(t.error);
  if (t.ended_by_sink) return std::move(t.response);
  if (stop.stop_requested()) throw stopped_error();
  if (result != CURLE_OK)
    throw HttpError(t.errbuf[0] ? t.errbuf : curl_easy_strerror(result), failure_of(result));
  return std::move(t.response);
}

Response Http::send(const Request& request, const Sink& sink, std::stop_token stop,
                    Clock::time_point deadline) {
  if (stop.stop_requested() || Clock::now() >= deadline) throw stopped_error();
  Exchange x(*this, request, sink, stop);
  x.drive(deadline, nullptr);
  return x.finish();
}

Response Http::fetch(const Request& request, std::stop_token stop, size_t limit) {
  std::string body;
  bool truncated = false;
  Sink sink{{}, [&](std::string_view piece) {
              size_t room = limit - body.size();
              if (piece.size() > room) {
                body.append(piece.substr(0, room));
                truncated = true;
                return false;
              }
              body.append(piece);
              return true;
            }};
  auto r = send(request, sink, std::move(stop));
  r.body = std::move(body);
  r.truncated = truncated;
  return r;
}

// ---- Stream ---------------------------------------------------------------------------

struct Stream::Impl {
  explicit Impl(Http c) : client(std::move(c)) {}
  Http client;
  Sink sink;
  std::string early;  // body that came with the head, kept for rest()
  const std::function<bool(std::string_view)>* body = nullptr;  // set during rest()
  std::unique_ptr<Http::Exchange> x;
  Response head;
};

Stream::Stream(Http client, const Request& request, std::stop_token stop)
    : impl_(std::make_unique<Impl>(std::move(client))) {
  if (stop.stop_requested()) throw stopped_error();
  Impl& s = *impl_;
  s.sink.body = [&s](std::string_view piece) {
    if (!s.body) {
      s.early.append(piece);
      return true;
    }
    return (*s.body)(piece);
  };
  s.x = std::make_unique<Http::Exchange>(s.client, request, s.sink, stop);
  s.x->drive(no_deadline, [&s] { return s.x->t.head_done || s.x->t.error; });
  if (s.x->t.error) std::rethrow_exception(s.x->t.error);
  // A transfer can end in the same step that brought its head, even by failing mid-body:
  // the head still stands, and rest() hands over the body and then the failure.
  if (s.x->done && !s.x->t.head_done) {
    s.head = s.x->finish();
  } else {
    s.head = s.x->t.response;
  }
}

Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

const Response& Stream::head() const { return impl_->head; }

void Stream::rest(const std::function<bool(std::string_view piece)>& body) {
  Impl& s = *impl_;
  if (!s.early.empty()) {
    std::string early = std::move(s.early);
    s.early.clear();
    if (!body(early)) return;
  }
  if (s.x->done) {
    s.x->finish();
    return;
  }
  s.body = &body;
  struct Reset {
    Impl& s;
    ~Reset() { s.body = nullptr; }
  } reset{s};
  s.x->drive(no_deadline, nullptr);
  s.x->finish();
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// ---- Sse ------------------------------------------------------------------------------

void Sse::check(size_t size) const {
  if (size > limit_)
    throw HttpError(fmt::format("Строка потока событий длиннее {} байт", limit_), NetFailure::other);
}

std::vector<std::string> Sse::push(std::string_view bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  // Only the new bytes are searched for line feeds: the work stays linear in the input
  // however finely it is split.
  for (size_t nl; (nl = bytes.find('\n', at)) != std::string_view::npos; at = nl + 1) {
    if (buf_.empty()) {
      line(bytes.substr(at, nl - at), out);
    } else {
      check(buf_.size() + (nl - at));
      buf_.append(bytes.substr(at, nl - at));
      line(buf_, out);
      buf_.clear();
    }
  }
  check(buf_.size() + (bytes.size() - at));
  buf_.append(bytes.substr(at));
  return out;
}

std::optional<std::string> Sse::finish() {
  auto out = push("\n\n");
  buf_.clear();
  data_.clear();
  if (out.empty()) return std::nullopt;
  return std::move(out.back());
}

void Sse::line(std::string_view text, std::vector<std::string>& out) {
  text = strip_eol(text);
  if (text.empty()) {
    if (!data_.empty()) {
      out.push_back(std::move(data_));
      data_.clear();
    }
    return;
  }
  if (!text.starts_with("data:")) return;  // comments, event:, id:, retry:, unknown fields
  text.remove_prefix(5);
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  check(data_.size() + 1 + text.size());
  if (!data_.empty()) data_ += '\n';
  append_lossy(data_, text);
}

}  // namespace tovo
