#include "app/packaged_context.hpp"

#include <algorithm>

#include "core/app_handle.hpp"

// The version comes from the build (the project's version); a test build gives one that does
// not parse, to check start-up failures.
#ifndef KALVO_PACKAGED_VERSION
#error "KALVO_PACKAGED_VERSION is set by the build"
#endif
// The build may replace this fixed text too.
#ifndef KALVO_PACKAGED_WINDOW_PATTERN
#define KALVO_PACKAGED_WINDOW_PATTERN "main"
#endif

namespace kalvo {

namespace {

// The default window icon: 32 x 32 8-bit RGBA, drawn by config/icons/draw-icons.sh.
constexpr unsigned char WINDOW_ICON_RGBA[] = {
#include "window_icon_rgba.inc"
};
static_assert(sizeof WINDOW_ICON_RGBA == WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4);

} // namespace

PackagedContext build_context(EmbeddedAssets assets) {
    const std::string version = KALVO_PACKAGED_VERSION;
    const SemanticVersion parsed_version = parse_semantic_version(version);

    Capability capability;
    capability.identifier = "main-window";
    capability.windows.push_back(WindowPattern::parse(KALVO_PACKAGED_WINDOW_PATTERN));
    capability.local_pages_only = true;
    capability.permissions = {std::string(OP_EVENT_LISTEN)};

    PackagedContext context;
    context.config.product_name = PRODUCT_NAME;
    context.config.version = version;
    context.config.identifier = BUNDLE_IDENTIFIER;
    context.config.windows.push_back(WindowConfig{
        .label = std::string(MAIN_WINDOW_LABEL),
        .page = "index.html",
        .title = std::string(PRODUCT_NAME),
        .width = 960.0,
        .height = 680.0,
        .transparent = true,
    });
    context.config.security.content_security_policy = false;
    context.config.security.capabilities.push_back(capability);
    context.config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                   "icons/icon.ico"};
    context.package_info = PackageInfo{std::string(PRODUCT_NAME), parsed_version};
    std::copy(std::begin(WINDOW_ICON_RGBA), std::end(WINDOW_ICON_RGBA), context.default_window_icon.rgba.begin());
    context.assets = assets;
    context.permissions = ResolvedPermissions::resolve(context.config.security.capabilities);
    return context;
}

} // namespace kalvo
