#pragma once
// The packaged context: everything about the application that is fixed at build time, in the
// form the shell consumes. The program's values are assembled by build_context (src/lib/app).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/capability.hpp"

namespace kalvo {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    bool operator==(const SemanticVersion&) const = default;
};

struct WindowConfig {
    std::string label;
    std::string page;  // path inside the application's own origin
    std::string title;
    double width = 800.0;
    double height = 600.0;
    bool transparent = false;
};

struct SecurityConfig {
    bool content_security_policy = false;  // none is configured
    std::vector<Capability> capabilities;
};

struct BundleConfig {
    std::vector<std::string> icons;  // files under config/
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BundleConfig bundle;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
};

inline constexpr int WINDOW_ICON_SIZE = 32;

struct WindowIcon {
    int width = WINDOW_ICON_SIZE;
    int height = WINDOW_ICON_SIZE;
    std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> rgba{};  // 8-bit RGBA, rows top down
};

struct PackagedContext {
    AppConfig config;
    PackageInfo package_info;
    WindowIcon default_window_icon;
    EmbeddedAssets assets;
    ResolvedPermissions permissions;
};

// "MAJOR.MINOR.PATCH" with no leading zeros and nothing after; fatal otherwise.
SemanticVersion parse_semantic_version(const std::string& text);

} // namespace kalvo
