/*
 * Decides which pages in which windows may use the shell's bridges. resolve flattens capabilities
 * into one grant per permission and window pattern. allows and allows_commands then scan those
 * grants in order, combining a glob match on the window label with is_app_origin on the sender's
 * URL. WindowPattern::parse rejects bad characters before any pattern is matched.
 */
#include "shell/capability.hpp"

#include "core/fatal.hpp"

namespace kalvo {

std::string app_url(std::string_view page) {
    std::string url(APP_ORIGIN);
    url += '/';
    url += page;
    return url;
}

bool is_app_origin(std::string_view url) {
    if (!url.starts_with(APP_ORIGIN)) return false;
    const std::string_view rest = url.substr(APP_ORIGIN.size());
    // "kalvo://localhost.evil/" or "kalvo://localhost:8080/" or "kalvo://localhost@evil/" name another origin.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

namespace {

bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
}

// A '*' tries every split of the rest of the text, shortest first, and any other character must
// match exactly. So "main-*" matches "main-" and "main-2" but not "main".
bool glob(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip)
            if (glob(pattern.substr(1), text.substr(skip))) return true;
        return false;
    }
    return !text.empty() && text.front() == pattern.front() && glob(pattern.substr(1), text.substr(1));
}

} // namespace

WindowPattern WindowPattern::parse(std::string_view text) {
    // Only label_char characters and '*' pass, so a pattern such as "main window" is passed to
    // fatal.
    if (text.empty()) fatal("empty window pattern");
    for (char c : text)
        if (c != '*' && !label_char(c)) fatal("invalid window pattern: " + std::string(text));
    return WindowPattern(std::string(text));
}

bool WindowPattern::matches(std::string_view label) const { return glob(text_, label); }

ResolvedPermissions ResolvedPermissions::resolve(const std::vector<Capability>& capabilities) {
    // Grants multiply: 2 permissions and 3 window patterns give 6 grants. A capability with no
    // windows or no permissions adds none.
    ResolvedPermissions resolved;
    for (const Capability& capability : capabilities)
        for (const std::string& operation : capability.permissions)
            for (const WindowPattern& window : capability.windows)
                resolved.grants.push_back({operation, window, capability.local_pages_only});
    return resolved;
}

bool ResolvedPermissions::allows(std::string_view operation, std::string_view label, std::string_view url) const {
    // A grant with local_pages_only false admits any URL; otherwise only pages of APP_ORIGIN pass.
    const bool local = is_app_origin(url);
    for (const PermissionGrant& grant : grants)
        if (grant.operation == operation && grant.window.matches(label) && (local || !grant.local_pages_only))
            return true;
    return false;
}

bool ResolvedPermissions::allows_commands(std::string_view label, std::string_view url) const {
    // The operation and local_pages_only are ignored here: any grant covering the label opens
    // commands, but only to APP_ORIGIN pages.
    if (!is_app_origin(url)) return false;
    for (const PermissionGrant& grant : grants)
        if (grant.window.matches(label)) return true;
    return false;
}

} // namespace kalvo
