#include "zarvo_core/launch/arguments.hpp"

#include <utility>

#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::launch {

Identity Identity::offline(std::string_view name) {
  return {std::string(name), offline_uuid(name), "0", "legacy"};
}

Identity Identity::microsoft(std::string name, std::string uuid, std::string access_token) {
  return {std::move(name), std::move(uuid), std::move(access_token), "msa"};
}

LaunchOptions LaunchOptions::offline(std::filesystem::path java, std::filesystem::path game_dir,
                                     std::string_view name) {
  return online(std::move(java), std::move(game_dir), Identity::offline(name));
}

LaunchOptions LaunchOptions::online(std::filesystem::path java, std::filesystem::path game_dir,
                                    const Identity& account) {
  LaunchOptions options;
  options.java = std::move(java);
  options.game_dir = std::move(game_dir);
  options.player_name = account.name;
  options.uuid = account.uuid;
  options.access_token = account.access_token;
  options.user_type = account.user_type;
  return options;
}

std::string offline_uuid(std::string_view name) {
  std::string input = "OfflinePlayer:";
  input.append(name);
  const std::string hex = hashing::hex_digest(hashing::Algorithm::md5, input);
  std::string bytes;
  for (std::size_t i = 0; i < 32; i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x30);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string uuid;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    const auto byte = static_cast<unsigned char>(bytes[i]);
    uuid += digits[byte >> 4];
    uuid += digits[byte & 0x0F];
  }
  return uuid;
}

std::string expand(std::string_view text, const Placeholders& table) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const auto open = text.find("${", at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      at = open;
      break;
    }
    const auto found = table.find(text.substr(open + 2, close - open - 2));
    if (found == table.end()) {
      // Not ours: keep the "${" and look for a placeholder inside what follows.
      out.append("${");
      at = open + 2;
      continue;
    }
    out.append(found->second);
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<std::string> collect_args(const std::vector<version::Argument>& list, const rules::RuleContext& platform,
                                      const rules::FeatureMap& features, const Placeholders& table) {
  std::vector<std::string> args;
  for (const auto& argument : list) {
    if (const auto* plain = std::get_if<std::string>(&argument.value)) {
      args.push_back(expand(*plain, table));
      continue;
    }
    const auto& conditional = std::get<version::Argument::Conditional>(argument.value);
    if (!rules::rules_allow(conditional.rules, platform, features)) continue;
    for (const auto& value : version::values_of(conditional.value)) args.push_back(expand(value, table));
  }
  return args;
}

std::vector<std::string> old_style_args(std::string_view minecraft_arguments, const Placeholders& table) {
  std::vector<std::string> args;
  for (const auto& piece : text::split_unicode_whitespace(minecraft_arguments)) args.push_back(expand(piece, table));
  return args;
}

}  // namespace zarvo_core::launch
