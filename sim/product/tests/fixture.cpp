/*
 * Runs a media server and a product server inside the test process and turns HTTP exchanges with
 * them into Answer values. SetUp brings up the media server, the runtime and the client, but a
 * test starts the product server itself, so that it can change the options first. Requests flow
 * from call() through exchange() to origin_, which start_product() sets and a derived fixture may
 * point elsewhere. Signing in and creating rooms are built on call(), with code_for() as the
 * replaceable step that finds the mailed code. A separate helper draws PNG pictures for icon
 * tests.
 */
#include "fixture.h"

#include <stdlib.h>

#include <filesystem>

namespace sim::product::testing_support {

namespace http = base::http;

TempDir::TempDir() {
  std::string tmpl = ::testing::TempDir() + "/fenla-product-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer. On failure
  // path_ stays empty, which SetUp checks for.
  if (char* made = mkdtemp(tmpl.data())) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string Answer::error() const {
  if (json.is_object() && json.contains("error") && json["error"].is_string()) {
    return json["error"].get<std::string>();
  }
  // The fallback quotes the body, so a failed comparison shows what the server really sent.
  return "<no error text in " + body + ">";
}

void ProductTest::SetUp() {
  ASSERT_FALSE(dir_.path().empty());
  // Uses the same secret that options() hands to the product server. Tokens one side signs would
  // not be accepted by the other if the two differed.
  auto media = sim::livekit::MediaServer::start({.secret = kSecret});
  ASSERT_TRUE(media.ok()) << media.error().to_string();
  media_ = std::move(*media);
  rt_ = std::move(base::async::Runtime::build({.name = "product-test", .workers = 1})).value();
  client_.emplace(std::move(http::Client::create({.name = "product-http"})).value());
}

void ProductTest::TearDown() {
  // Users go before what they use: the product server was given the media server's URL, and the
  // client's requests run on rt_. Resetting a server_ that was not started does nothing.
  server_.reset();
  client_.reset();
  rt_.reset();
  media_.reset();
}

ProductServer::Options ProductTest::options() {
  ProductServer::Options o;
  // The path is the same on each call, so a second start within one test finds the data of the
  // first. The folder is not created here; that is left to the server.
  o.data_dir = dir_.path() + "/data";
  o.media_url = media_->url();
  o.media_secret = kSecret;
  return o;
}

void ProductTest::start_product(ProductServer::Options o) {
  // The running server is stopped before the next one starts, so two servers do not hold the same
  // data folder at once.
  server_.reset();
  auto s = ProductServer::start(std::move(o));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  server_ = std::move(*s);
  // The new server may listen on another port, so later requests need its origin.
  origin_ = server_->origin();
}

Answer ProductTest::exchange(std::string method, std::string path,
                             std::optional<std::string> body, std::optional<std::string> token,
                             bool x_fenla) {
  static const std::map<std::string, http::Method> methods = {
      {"GET", http::Method::kGet},     {"POST", http::Method::kPost},
      {"PUT", http::Method::kPut},     {"PATCH", http::Method::kPatch},
      {"DELETE", http::Method::kDelete}};
  http::Request req;
  // at() throws for a method outside the table, so a new verb has to be added there first.
  req.method = methods.at(method);
  req.url = origin_ + "/api" + path;
  // An empty string still counts as a body and brings the JSON Content-Type with it; nullopt sends
  // neither.
  if (body) {
    req.body = std::move(*body);
    req.header("Content-Type", "application/json");
  }
  if (x_fenla) req.header("X-Fenla", "1");
  if (token) req.sensitive_header("Authorization", "Bearer " + *token);
  // Redirects are not followed, so a test sees the 307 and its Location instead of the target's
  // answer.
  req.redirects = http::RedirectPolicy::none();
  auto sent = rt_->block_on(client_->send(std::move(req)));
  Answer a;
  // Two results are nested here, and both must hold before the response can be read. Otherwise the
  // test is marked failed but goes on, with an Answer whose status is 0.
  if (!sent.ok() || !sent->ok()) {
    ADD_FAILURE() << method << " " << path << ": no answer";
    return a;
  }
  a.status = (*sent)->status;
  a.body = (*sent)->body;
  a.headers = (*sent)->headers;
  auto parsed = base::json::parse(a.body);
  // A body that does not parse is no failure: json stays null and the text remains in body.
  if (parsed.ok()) a.json = std::move(*parsed);
  return a;
}

Answer ProductTest::page(const std::string& url) {
  http::Request req;
  req.method = http::Method::kGet;
  req.url = url;
  // Built apart from exchange(), because a page takes a full address, no "/api" prefix and no
  // X-Fenla header. The body is not parsed, so json stays null.
  req.redirects = http::RedirectPolicy::none();
  auto sent = rt_->block_on(client_->send(std::move(req)));
  Answer a;
  if (!sent.ok() || !sent->ok()) {
    ADD_FAILURE() << url << ": no answer";
    return a;
  }
  a.status = (*sent)->status;
  a.body = (*sent)->body;
  a.headers = (*sent)->headers;
  return a;
}

Answer ProductTest::call(std::string method, std::string path, std::optional<Json> body,
                         std::optional<std::string> token, bool x_fenla) {
  std::optional<std::string> text;
  if (body) text = base::json::to_compact(*body);
  return exchange(std::move(method), std::move(path), std::move(text), std::move(token), x_fenla);
}

ProductTest::Signed ProductTest::sign_in(const std::string& email, const std::string& name) {
  auto asked = call("POST", "/auth/request", Json{{"email", email}, {"app", true}});
  // These are EXPECTs because gtest's fatal ASSERTs need a function returning void. After a
  // failure the empty defaults carry the flow on to the next check.
  EXPECT_EQ(asked.status, 200) << asked.body;
  auto code = code_for(email);
  EXPECT_TRUE(code.has_value()) << "no code mailed to " << email;
  // Verification needs both halves: the id from the answer to the request and the code from the
  // mail.
  auto verified = call("POST", "/auth/verify",
                       Json{{"id", asked.json.value("id", "")}, {"code", code.value_or("")},
                            {"app", true}});
  EXPECT_EQ(verified.status, 200) << verified.body;
  Signed s{verified.json["principal"].value("id", ""), verified.json.value("token", "")};
  if (!name.empty()) {
    auto named = call("PATCH", "/auth/me", Json{{"name", name}}, s.token);
    EXPECT_EQ(named.status, 200) << named.body;
  }
  return s;
}

std::string ProductTest::create_room(const Signed& who, const std::string& name,
                                     const std::string& kind) {
  auto made = call("POST", "/rooms", Json{{"name", name}, {"kind", kind}}, who.token);
  EXPECT_EQ(made.status, 200) << made.body;
  return made.json.value("id", "");
}

}  // namespace sim::product::testing_support

#include <png.h>

#include "sim_product/secrets.h"

namespace sim::product::testing_support {

namespace {

void append(png_structp png, png_bytep data, png_size_t n) {
  // The pointer is the string that png_set_write_fn registered. libpng hands over the file in
  // pieces, which are appended in order.
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

std::string png_data_url(int width, int height) {
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point. The structs are then freed and the caller
  // gets an empty string, for instance when a side is zero.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(png, &bytes, append, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Four bytes per pixel, so a width of 129 needs 516. One buffer serves each row in turn, as
  // png_write_row is done with it on return.
  std::vector<png_byte> row(width * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The cast keeps the low eight bits, so the red ramp wraps: x = 36 gives 252 and x = 37
      // gives 259, stored as 3.
      row[x * 4] = static_cast<png_byte>(x * 7);
      row[x * 4 + 1] = static_cast<png_byte>(y * 5);
      row[x * 4 + 2] = 90;
      row[x * 4 + 3] = 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return "data:image/png;base64," + sim::product::base64(bytes);
}

}  // namespace sim::product::testing_support
