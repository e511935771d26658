/*
 * Imitates the game vendor's download services with three local servers: one for the manifest,
 * version documents, asset indexes and client jars, one for libraries and one for asset objects.
 * Building a version document registers its files as a side effect, so each URL, SHA-1 and size in
 * it comes from the bytes being served. add_version() then hashes the finished document, records
 * it and republishes the manifest. File bodies are mostly pseudo-random bytes derived from a name,
 * which keeps hashes stable between runs.
 */
#include "zarvo_fakes/vendor.hpp"

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <stdexcept>

#include "zarvo_core/net/config.hpp"
#include "zarvo_fakes/game.hpp"

namespace zarvo_fakes {
namespace {

using nlohmann::json;

constexpr const char* release_time = "2023-06-12T13:25:51+00:00";

// Gives a list holding one rule: for "osx" it is [{"action": "allow", "os": {"name": "osx"}}]. The
// outer braces matter, since without them the rule would not be wrapped in an array.
json allow_os(const std::string& os) { return json::array({{{"action", "allow"}, {"os", {{"name", os}}}}}); }

// The value's JSON form follows the caller's braces: a bare string stays a string, while a braced
// list becomes an array even with one element, as for "-XstartOnFirstThread". A reader of these
// documents thus meets both forms.
json conditional(json rules, json value) { return {{"rules", std::move(rules)}, {"value", std::move(value)}}; }

json feature_rule(const std::string& feature) {
  return json::array({{{"action", "allow"}, {"features", {{feature, true}}}}});
}

// The arguments block of current versions: plain entries, feature-gated game options and os/arch-gated JVM
// options.
json structured_arguments() {
  json game = json::array({"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
                           "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex",
                           "${assets_index_name}", "--uuid", "${auth_uuid}", "--accessToken",
                           "${auth_access_token}", "--clientId", "${clientid}", "--xuid", "${auth_xuid}",
                           "--userType", "${user_type}", "--versionType", "${version_type}"});
  game.push_back(conditional(feature_rule("is_demo_user"), "--demo"));
  game.push_back(conditional(feature_rule("has_custom_resolution"),
                             {"--width", "${resolution_width}", "--height", "${resolution_height}"}));
  game.push_back(conditional(feature_rule("has_quick_plays_support"),
                             {"--quickPlayPath", "${quickPlayPath}"}));
  json jvm = json::array();
  jvm.push_back(conditional(allow_os("osx"), {"-XstartOnFirstThread"}));
  jvm.push_back(conditional(allow_os("windows"),
                            "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"));
  // This rule names only an architecture and no system name, so a rule matcher has to treat the
  // two conditions separately.
  jvm.push_back(conditional(json::array({{{"action", "allow"}, {"os", {{"arch", "x86"}}}}}), "-Xss1M"));
  // Order counts here: "-cp" and "${classpath}" are separate arguments, and the second must
  // directly follow the first.
  for (const char* plain : {"-Djava.library.path=${natives_directory}", "-Djna.tmpdir=${natives_directory}",
                            "-Dminecraft.launcher.brand=${launcher_name}",
                            "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"}) {
    jvm.push_back(plain);
  }
  return {{"game", game}, {"jvm", jvm}};
}

// Fields every document carries that the launcher does not read.
void add_vendor_extras(json& doc, const std::string& id) {
  doc["complianceLevel"] = 1;
  doc["minimumLauncherVersion"] = 21;
  doc["releaseTime"] = release_time;
  doc["time"] = release_time;
  doc["logging"] = {{"client",
                     {{"argument", "-Dlog4j.configurationFile=${path}"},
                      {"file", {{"id", "client-1.12.xml"}, {"sha1", "bd65e7d2e3c237be76cfbef4c2405033d7f91521"},
                                {"size", 888}, {"url", "https://example.invalid/client-1.12.xml"}}},
                      {"type", "log4j2-xml"}}}};
  // Adds to the downloads object that the document already has, so this function must run after
  // the client download is set; assigning "downloads" later would drop the server entry. The
  // .invalid domain is reserved and never resolves, so an attempt to fetch the file fails.
  doc["downloads"]["server"] = {{"sha1", "84194a2f286ef7c14ed7ce0090dba59902951553"},
                                {"size", 51627615},
                                {"url", "https://example.invalid/" + id + "/server.jar"}};
}

// Only the dots of the group turn into slashes: org.lwjgl, lwjgl-glfw, 3.3.1 and natives-linux
// give org/lwjgl/lwjgl-glfw/3.3.1/lwjgl-glfw-3.3.1-natives-linux.jar. The result has no leading
// slash; library_artifact() adds one where it is needed.
std::string maven_file(const std::string& group, const std::string& artifact, const std::string& version,
                       const std::string& classifier = {}) {
  std::string path = group;
  for (auto& c : path) {
    if (c == '.') c = '/';
  }
  const std::string file = classifier.empty() ? artifact + "-" + version + ".jar"
                                              : artifact + "-" + version + "-" + classifier + ".jar";
  return path + "/" + artifact + "/" + version + "/" + file;
}

// A library with its own jar at the Maven path of its name.
json plain_library(VendorFake& vendor, const std::string& group, const std::string& artifact,
                   const std::string& version) {
  // The path is the seed and also sets the size, so different libraries get different contents.
  // For com/mojang/logging/1.1.1/logging-1.1.1.jar, 42 characters long, the size is 3000 + 42 * 37
  // = 4554 bytes.
  const std::string path = maven_file(group, artifact, version);
  return {{"name", group + ":" + artifact + ":" + version},
          {"downloads", {{"artifact", vendor.library_artifact(path, fake_bytes(path, 3000 + path.size() * 37))}}}};
}

// Natives in the current style: one library per platform, chosen by its rules.
json rule_native(VendorFake& vendor, const std::string& group, const std::string& artifact,
                 const std::string& version, const std::string& classifier, const std::string& os) {
  // The classifier is the fourth part of the name, and the jar is listed as the ordinary artifact.
  // Only the rules tell the platforms' entries apart from the reader's side.
  const std::string path = maven_file(group, artifact, version, classifier);
  return {{"name", group + ":" + artifact + ":" + version + ":" + classifier},
          {"downloads", {{"artifact", vendor.library_artifact(path, fake_bytes(path, 5000))}}},
          {"rules", allow_os(os)}};
}

// Natives in the older style: classifier jars in `downloads.classifiers`, picked through `natives`.
json classifier_library(VendorFake& vendor, const std::string& group, const std::string& artifact,
                        const std::string& version, const std::map<std::string, std::string>& natives,
                        const std::vector<std::string>& classifiers, bool with_artifact) {
  // Here natives maps a system to a classifier, possibly holding "${arch}", while classifiers
  // lists the jars really published. The two are not checked against each other, so a new entry in
  // one usually needs its partner in the other. Without with_artifact the library has no main jar
  // at all.
  json downloads = json::object();
  if (with_artifact) {
    const std::string path = maven_file(group, artifact, version);
    downloads["artifact"] = vendor.library_artifact(path, fake_bytes(path, 4000));
  }
  for (const auto& classifier : classifiers) {
    const std::string path = maven_file(group, artifact, version, classifier);
    // The "classifiers" object comes into being with the first assignment, so an empty list leaves
    // the key out.
    downloads["classifiers"][classifier] = vendor.library_artifact(path, fake_bytes(path, 6000));
  }
  return {{"name", group + ":" + artifact + ":" + version},
          {"downloads", downloads},
          {"natives", natives},
          {"extract", {{"exclude", {"META-INF/"}}}}};
}

// Yields count sounds plus an icon and a language file, so a count of 6 gives 8 objects, with
// sounds of 700 to 1355 bytes. The last two names are the same in every index, but their seeds
// contain the index name and so their bytes differ.
std::map<std::string, std::string> asset_objects(const std::string& index, std::size_t count) {
  std::map<std::string, std::string> objects;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "minecraft/sounds/" + index + "/sound" + std::to_string(i) + ".ogg";
    objects[name] = fake_bytes(name, 700 + 131 * i);
  }
  objects["icons/icon_16x16.png"] = fake_bytes("icon16-" + index, 900);
  objects["minecraft/lang/en_us.json"] = fake_bytes("lang-" + index, 1500);
  return objects;
}

// Needs asset_ref as asset_index() returned it, because its "id" is repeated under "assets". The
// library helpers publish their jars while the list is being built; versions that share a library
// publish identical bytes at the same path.
json current_version(VendorFake& vendor, const std::string& id, const std::string& type, json asset_ref) {
  json libraries = json::array();
  libraries.push_back(plain_library(vendor, "com.mojang", "logging", "1.1.1"));
  libraries.push_back(plain_library(vendor, "com.google.guava", "guava", "31.1-jre"));
  libraries.push_back(plain_library(vendor, "org.lwjgl", "lwjgl", "3.3.1"));
  libraries.push_back(rule_native(vendor, "org.lwjgl", "lwjgl", "3.3.1", "natives-linux", "linux"));
  libraries.push_back(rule_native(vendor, "org.lwjgl", "lwjgl", "3.3.1", "natives-macos", "osx"));
  libraries.push_back(rule_native(vendor, "org.lwjgl", "lwjgl", "3.3.1", "natives-windows", "windows"));
  libraries.push_back(plain_library(vendor, "org.lwjgl", "lwjgl-glfw", "3.3.1"));
  libraries.push_back(rule_native(vendor, "org.lwjgl", "lwjgl-glfw", "3.3.1", "natives-linux", "linux"));
  json objc = plain_library(vendor, "ca.weblite", "java-objc-bridge", "1.1");
  // Rules can also sit on a plain library: this jar belongs on macOS only, although it carries no
  // natives.
  objc["rules"] = allow_os("osx");
  libraries.push_back(objc);
  json doc = {{"id", id},
              {"type", type},
              {"mainClass", "net.minecraft.client.main.Main"},
              {"assetIndex", asset_ref},
              {"assets", asset_ref["id"]},
              {"downloads", {{"client", vendor.client_download(id, fake_bytes("client-" + id, 40000))}}},
              {"libraries", libraries},
              {"arguments", structured_arguments()},
              {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", 17}}}};
  add_vendor_extras(doc, id);
  return doc;
}

json legacy_version(VendorFake& vendor, const std::string& id, const std::string& type, json asset_ref,
                    const std::string& minecraft_arguments, bool java_version) {
  json libraries = json::array();
  libraries.push_back(plain_library(vendor, "com.mojang", "patchy", "1.3.9"));
  libraries.push_back(plain_library(vendor, "net.sf.jopt-simple", "jopt-simple", "5.0.3"));
  libraries.push_back(classifier_library(vendor, "org.lwjgl.lwjgl", "lwjgl-platform", "2.9.4-nightly-20150209",
                                         {{"linux", "natives-linux"}, {"osx", "natives-osx"},
                                          {"windows", "natives-windows"}},
                                         {"natives-linux", "natives-osx", "natives-windows"}, false));
  libraries.push_back(classifier_library(vendor, "com.mojang", "text2speech", "1.10.3",
                                         {{"linux", "natives-linux"}, {"windows", "natives-windows"}},
                                         {"natives-linux", "natives-windows"}, true));
  // The "${arch}" placeholder stands for the word size, so 64-bit Linux resolves to
  // natives-linux-64. Both sizes exist for Linux but only the 64-bit jar for Windows.
  libraries.push_back(classifier_library(vendor, "net.java.jinput", "jinput-platform", "2.0.5",
                                         {{"linux", "natives-linux-${arch}"}, {"windows", "natives-windows-${arch}"}},
                                         {"natives-linux-32", "natives-linux-64", "natives-windows-64"}, false));
  json twitch = classifier_library(vendor, "tv.twitch", "twitch-platform", "6.5",
                                   {{"osx", "natives-osx"}, {"windows", "natives-windows-${arch}"}},
                                   {"natives-osx", "natives-windows-64"}, false);
  // The last matching rule decides: the first allows every system, the second takes Linux out
  // again. That fits the natives map above, which has no Linux entry.
  twitch["rules"] = json::array({{{"action", "allow"}}, {{"action", "disallow"}, {"os", {{"name", "linux"}}}}});
  libraries.push_back(twitch);
  json doc = {{"id", id},
              {"type", type},
              {"mainClass", "net.minecraft.client.main.Main"},
              {"assetIndex", asset_ref},
              {"assets", asset_ref["id"]},
              {"downloads", {{"client", vendor.client_download(id, fake_bytes("client-" + id, 30000))}}},
              {"libraries", libraries},
              {"minecraftArguments", minecraft_arguments}};
  // When java_version is false the key is left out entirely instead of being null, so a reader has
  // to cope with its absence.
  if (java_version) doc["javaVersion"] = {{"component", "jre-legacy"}, {"majorVersion", 8}};
  add_vendor_extras(doc, id);
  return doc;
}

// Mixes in one byte at a time by XOR and multiplication, wrapping modulo 2^64. Setting the lowest
// bit keeps the result from being zero, a state in which the xorshift generator of fake_bytes()
// would stay and produce nothing but zero bytes.
std::uint64_t seed_of(const std::string& seed) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const unsigned char c : seed) hash = (hash ^ c) * 1099511628211ULL;
  return hash | 1;
}

}  // namespace

// Expands the seed with a xorshift generator, eight bytes per step. The same seed gives the same
// stream, so a shorter result is a prefix of a longer one and a size of 0 gives an empty string.
std::string fake_bytes(const std::string& seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = seed_of(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Taking the bytes out by shifts, lowest first, makes the result independent of the host's
    // byte order. The second bound cuts the last step short: for 900 bytes, step 113 writes just
    // 4.
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(state >> (8 * b));
  }
  return out;
}

VendorFake::VendorFake() {
  meta_.start();
  libraries_.start();
  assets_.start();
  // Puts a manifest in place before any version is added, so an early request finds a valid
  // document with an empty version list.
  publish_manifest();
}

void VendorFake::set_latency(std::chrono::milliseconds latency) {
  meta_.set_latency(latency);
  libraries_.set_latency(latency);
  assets_.set_latency(latency);
}

std::vector<std::pair<std::string, std::string>> VendorFake::environment() const {
  using zarvo_core::config::env_name;
  using zarvo_core::config::Service;
  return {{env_name(Service::version_meta), meta_.base_url()},
          {env_name(Service::libraries), libraries_.base_url()},
          {env_name(Service::assets), assets_.base_url()}};
}

void VendorFake::apply_environment() const {
  // The final 1 replaces a value already set. The change affects the whole process and the
  // children that inherit its environment.
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

// Publishes the body and describes it in one step, so hash and size match what is served. The
// returned "path" stays relative, while the server's path starts with a slash.
nlohmann::json VendorFake::library_artifact(const std::string& path, const std::string& body) {
  const std::string url = libraries_.base_url() + "/" + path;
  libraries_.serve("/" + path, body, "application/java-archive");
  return {{"path", path}, {"sha1", sha1_hex(body)}, {"size", body.size()}, {"url", url}};
}

// The address depends on the bytes alone: versions built from the same jar, as
// add_fake_game_version() does, share one URL.
nlohmann::json VendorFake::client_download(const std::string& version_id, const std::string& body) {
  const std::string sha1 = sha1_hex(body);
  const std::string path = "/v1/objects/" + sha1 + "/client.jar";
  meta_.serve(path, body, "application/java-archive");
  return {{"sha1", sha1}, {"size", body.size()}, {"url", meta_.base_url() + path}};
}

// Objects go to the assets server under their hash, with its first two digits as the folder; the
// index itself goes to the meta server. Names with equal bodies therefore share one stored object.
nlohmann::json VendorFake::asset_index(const std::string& id, const std::map<std::string, std::string>& objects) {
  json index_objects = json::object();
  std::size_t total = 0;
  for (const auto& [name, body] : objects) {
    const std::string hash = sha1_hex(body);
    assets_.serve("/" + hash.substr(0, 2) + "/" + hash, body);
    index_objects[name] = {{"hash", hash}, {"size", body.size()}};
    // Counts each name, not each distinct object: a body of 700 bytes listed under two names adds
    // 1400.
    total += body.size();
  }
  // This exact string is hashed, measured and served. Dumping the JSON again with other formatting
  // would give a hash that no longer fits.
  const std::string text = json{{"objects", index_objects}}.dump();
  const std::string sha1 = sha1_hex(text);
  const std::string path = "/v1/packages/" + sha1 + "/" + id + ".json";
  meta_.serve(path, text, "application/json");
  return {{"id", id}, {"sha1", sha1}, {"size", text.size()}, {"totalSize", total}, {"url", meta_.base_url() + path}};
}

// Throws if "id" or "type" is missing or not a string. Later changes to the document have no
// effect, because its text is fixed here.
VendorFake::Entry VendorFake::add_version(const nlohmann::json& document) {
  return add_version_text(document.at("id").get<std::string>(), document.at("type").get<std::string>(),
                          document.dump(2));
}

// The text is neither parsed nor compared with id and type, so a test can publish a broken
// document with a correct hash. Adding an id twice keeps both entries, and version() finds the
// earlier one.
VendorFake::Entry VendorFake::add_version_text(const std::string& id, const std::string& type,
                                                      const std::string& text) {
  const std::string sha1 = sha1_hex(text);
  const std::string path = "/v1/packages/" + sha1 + "/" + id + ".json";
  meta_.serve(path, text, "application/json");
  entries_.push_back({id, type, meta_.base_url() + path, sha1, text});
  publish_manifest();
  // Returns a copy, which later additions cannot disturb.
  return entries_.back();
}

// The names are not looked up among the entries, so the manifest can point to a version that was
// not added.
void VendorFake::set_latest(const std::string& release, const std::string& snapshot) {
  latest_release_ = release;
  latest_snapshot_ = snapshot;
  publish_manifest();
}

const VendorFake::Entry& VendorFake::version(const std::string& id) const {
  for (const auto& entry : entries_) {
    if (entry.id == id) return entry;
  }
  throw std::out_of_range("the vendor fake has no version " + id);
}

// The search starts behind "://" so that its slashes are not taken for the path: with the scheme
// "http" the separator is at 4 and the search begins at 7. A URL that ends after the host gives
// "/", and a query string stays part of the result.
std::string VendorFake::path_of(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// Rebuilds the whole manifest from entries_, in the order the versions were added. Whatever
// changes the entries or the latest names has to call this, or clients keep getting the old text.
void VendorFake::publish_manifest() {
  json versions = json::array();
  for (const auto& entry : entries_) {
    versions.push_back({{"id", entry.id},
                        {"type", entry.type},
                        {"url", entry.url},
                        {"time", release_time},
                        {"releaseTime", release_time},
                        {"sha1", entry.sha1},
                        {"complianceLevel", 1}});
  }
  // The ordered type keeps "latest" ahead of "versions" in the output.
  nlohmann::ordered_json manifest = {{"latest", {{"release", latest_release_}, {"snapshot", latest_snapshot_}}},
                                     {"versions", versions}};
  manifest_text_ = manifest.dump();
  meta_.serve(manifest_path, manifest_text_, "application/json");
}

std::unique_ptr<VendorFake> make_default_vendor() {
  auto vendor = std::make_unique<VendorFake>();
  auto& v = *vendor;

  auto objects5 = asset_objects("5", 6);
  // Two names for one object: the installer fetches it once.
  objects5["minecraft/sounds/5/sound0_copy.ogg"] = objects5.at("minecraft/sounds/5/sound0.ogg");
  // Nine names but eight distinct objects. Both current versions below refer to this index, so
  // installing the second one finds its assets already there.
  const json index5 = v.asset_index("5", objects5);
  const json index112 = v.asset_index("1.12", asset_objects("1.12", 4));
  const json index_pre16 = v.asset_index("pre-1.6", asset_objects("pre-1.6", 2));

  v.add_version(current_version(v, "23w31a", "snapshot", index5));
  v.add_version(current_version(v, "1.20.1", "release", index5));
  v.add_version(legacy_version(v, "1.12.2", "release", index112,
                               "--username ${auth_player_name} --version ${version_name} --gameDir "
                               "${game_directory} --assetsDir ${assets_root} --assetIndex ${assets_index_name} "
                               "--uuid ${auth_uuid} --accessToken ${auth_access_token} --userType ${user_type} "
                               "--versionType ${version_type}",
                               true));
  json beta = legacy_version(v, "b1.7.3", "old_beta", index_pre16,
                             "${auth_player_name} ${auth_session} --gameDir ${game_directory} --assetsDir "
                             "${game_assets}",
                             false);
  // Has to happen before add_version(), which hashes the document as it stands.
  beta["mainClass"] = "net.minecraft.launchwrapper.Launch";
  v.add_version(beta);
  v.set_latest("1.20.1", "23w31a");
  return vendor;
}

VendorFake::Entry add_synthetic_version(VendorFake& vendor, const SyntheticVersion& shape) {
  // Spreads sizes from half the average to one and a half times it, without randomness. For an
  // average of 1000, index 0 gives 500 and index 1 gives 500 + 7919 % 1001 = 1412. An average of 0
  // gives 0 throughout, and the objects then all share the hash of the empty body.
  auto varied = [](std::size_t average, std::size_t i) {
    return average / 2 + (average > 0 ? (i * 7919) % (average + 1) : 0);
  };
  std::map<std::string, std::string> objects;
  for (std::size_t i = 0; i < shape.assets; ++i) {
    const std::string name = "synthetic/" + shape.id + "/object" + std::to_string(i) + ".bin";
    objects[name] = fake_bytes(name, varied(shape.asset_bytes, i));
  }
  const json index = vendor.asset_index(shape.id, objects);
  json libraries = json::array();
  for (std::size_t i = 0; i < shape.libraries; ++i) {
    const std::string artifact = "lib" + std::to_string(i);
    // Dots in the id become folders too: the id "1.2" leads to org/synthetic/1/2/, which agrees
    // with the Maven name written below.
    const std::string path = maven_file("org.synthetic." + shape.id, artifact, "1.0");
    libraries.push_back({{"name", "org.synthetic." + shape.id + ":" + artifact + ":1.0"},
                         {"downloads",
                          {{"artifact", vendor.library_artifact(path, fake_bytes(path, varied(shape.library_bytes, i)))}}}});
  }
  json doc = {{"id", shape.id},
              {"type", "release"},
              {"mainClass", "net.minecraft.client.main.Main"},
              {"assetIndex", index},
              {"assets", shape.id},
              {"downloads", {{"client", vendor.client_download(shape.id, fake_bytes("client-" + shape.id, shape.client_bytes))}}},
              {"libraries", libraries},
              {"arguments", structured_arguments()},
              {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", 17}}}};
  return vendor.add_version(doc);
}

std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("cannot make a zip buffer");
  // zip_close() gives up the archive's reference to the buffer. This extra one keeps the buffer
  // alive, so the finished zip can be read back afterwards.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(buffer);
    throw std::runtime_error("cannot open a zip buffer");
  }
  for (const auto& [name, body] : entries) {
    if (!name.empty() && name.back() == '/') {
      // A name ending in a slash makes a directory and its body is ignored. The slash is cut off
      // because libzip appends its own.
      zip_dir_add(archive, name.substr(0, name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The last 0 means libzip does not take over the memory, and it reads the bytes only in
    // zip_close(). The entries must therefore stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, body.data(), body.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // The archive owns the source only once zip_file_add() has succeeded; after a failure it
      // still has to be freed here.
      if (source) zip_source_free(source);
      zip_discard(archive);
      zip_source_free(buffer);
      throw std::runtime_error("cannot add " + name + " to a zip");
    }
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close() leaves the archive open, so it must be discarded explicitly.
    zip_discard(archive);
    zip_source_free(buffer);
    throw std::runtime_error("cannot write a zip");
  }
  std::string out;
  // The buffer now holds the finished archive and must be opened for reading before its bytes can
  // be copied out.
  zip_source_open(buffer);
  char chunk[64 * 1024];
  for (zip_int64_t got; (got = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(got));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

std::string fake_game_jar() {
  std::ifstream in(ZARVO_FAKE_GAME_JAR, std::ios::binary);
  // Failing here names the real cause, where an empty jar would only show up later as a game that
  // does not start.
  if (!in) throw std::runtime_error("the fake game jar is missing");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

VendorFake::Entry add_fake_game_version(VendorFake& vendor, const FakeGameShape& shape) {
  std::map<std::string, std::string> objects;
  for (std::size_t i = 0; i < shape.assets; ++i) {
    const std::string name = "fake/" + shape.id + "/object" + std::to_string(i) + ".bin";
    // Same spread as in add_synthetic_version(): with asset_bytes 100, object 1 gets 50 + 7919 %
    // 101 = 91 bytes. The + 1 also prevents a division by zero when asset_bytes is 0.
    objects[name] = fake_bytes(name, shape.asset_bytes / 2 + (i * 7919) % (shape.asset_bytes + 1));
  }
  const json index = vendor.asset_index(shape.id, objects);
  const std::string group = "org.fakegame." + shape.id;
  json libraries = json::array();
  for (std::size_t i = 0; i < shape.libraries; ++i) {
    const std::string artifact = "lib" + std::to_string(i);
    const std::string path = maven_file(group, artifact, "1.0");
    libraries.push_back({{"name", group + ":" + artifact + ":1.0"},
                         {"downloads", {{"artifact", vendor.library_artifact(path, fake_bytes(path, shape.library_bytes))}}}});
  }
  // A real zip, unlike the other native jars, so it can be unpacked. Its META-INF entries match
  // the "exclude" list below, which leaves libfake.so as the one file to extract.
  const std::string natives = zip_bytes({{"META-INF/", ""},
                                         {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                         {"libfake.so", fake_bytes("libfake-" + shape.id, 4096)}});
  // Natives by classifier, the form whose jars the launch unpacks.
  const std::string native_path = maven_file(group, "natives", "1.0", "natives-linux");
  // The Windows jar is 999 pseudo-random bytes and no zip, so unpacking it by mistake fails.
  const std::string other_path = maven_file(group, "natives", "1.0", "natives-windows");
  libraries.push_back({{"name", group + ":natives:1.0"},
                       {"downloads",
                        {{"classifiers",
                          {{"natives-linux", vendor.library_artifact(native_path, natives)},
                           {"natives-windows", vendor.library_artifact(other_path, fake_bytes(other_path, 999))}}}}},
                       {"natives", {{"linux", "natives-linux"}, {"windows", "natives-windows"}}},
                       {"extract", {{"exclude", {"META-INF/"}}}}});
  json doc = {{"id", shape.id},
              {"type", "release"},
              {"mainClass", "FakeGame"},
              {"assetIndex", index},
              {"assets", shape.id},
              {"downloads", {{"client", vendor.client_download(shape.id, fake_game_jar())}}},
              {"libraries", libraries},
              {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", shape.java_major}}}};
  // A document carries one argument form, never both: a single string to be split, or the
  // structured lists.
  if (shape.old_style) {
    doc["minecraftArguments"] =
        "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir "
        "${game_assets} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
        "--userProperties ${user_properties} --userType ${user_type}";
  } else {
    doc["arguments"] = structured_arguments();
  }
  add_vendor_extras(doc, shape.id);
  return vendor.add_version(doc);
}

}  // namespace zarvo_fakes
