// Reads the executable's own resources back, as Windows sees them: the version resource,
// the icon group 32512 and the manifest (common controls, DPI awareness).

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> own_version_info() {
    wchar_t path[MAX_PATH];
    // A null module handle means the running executable, so the test reads its own file.
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    std::vector<std::uint8_t> data(size);
    // Empty when there is no version resource or it cannot be read, which the test's ASSERT_FALSE
    // reports.
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, data.data())) data.clear();
    return data;
}

// Looks up one string in the StringFileInfo block named in the query. "<missing>" for an absent or
// empty value, so the EXPECT_EQ message shows which string failed.
std::wstring string_value(std::vector<std::uint8_t>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    if (!VerQueryValueW(info.data(), query.c_str(), &value, &length) || length == 0) return L"<missing>";
    // value points into info's buffer, so info must still exist here; the copy stops at the first
    // NUL.
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(WindowsResources, VersionResource) {
    std::vector<std::uint8_t> info = own_version_info();
    ASSERT_FALSE(info.empty());

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root query "\\" returns the VS_FIXEDFILEINFO block.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The MS word holds the major version in its high 16 bits and the minor in its low bits:
    // 0x00000001 gives 0 and 1.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);  // 0.1
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT));

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    // Translation is a list of WORD pairs, so 4 bytes means exactly one pair. Its two values match
    // the block name that string_value queries.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 0x04b0);

    EXPECT_EQ(string_value(info, L"CompanyName"), L"tavrine");
    EXPECT_EQ(string_value(info, L"FileDescription"), L"Kalvo PC");
    EXPECT_EQ(string_value(info, L"FileVersion"), L"0.1.0");
    EXPECT_EQ(string_value(info, L"ProductName"), L"Kalvo PC");
    EXPECT_EQ(string_value(info, L"ProductVersion"), L"0.1.0");
}

#pragma pack(push, 2)
// Packing to 2 keeps each entry at 14 bytes with no trailing padding, so entries[i] steps through
// the resource data as it is laid out.
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colors;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
    // The header is followed by count entries, read by index below.
    GroupIconEntry entries[1];
};
#pragma pack(pop)

TEST(WindowsResources, IconGroupHasSixSizes) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_NE(found, nullptr);
    const auto* group = static_cast<const GroupIconHeader*>(LockResource(LoadResource(nullptr, found)));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->type, 1);
    ASSERT_EQ(group->count, 6);
    const int sizes[] = {16, 24, 32, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        const GroupIconEntry& entry = group->entries[i];
        // A width or height byte of 0 stands for 256, which does not fit in a byte.
        EXPECT_EQ(entry.width == 0 ? 256 : entry.width, sizes[i]);
        EXPECT_EQ(entry.height == 0 ? 256 : entry.height, sizes[i]);
        EXPECT_EQ(entry.bit_count, 32) << sizes[i];
        // Each image is there, of the size the group says.
        HRSRC image = FindResourceW(nullptr, MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3));  // RT_ICON
        ASSERT_NE(image, nullptr);
        // The image's byte size must match the size recorded in the group entry.
        EXPECT_EQ(SizeofResource(nullptr, image), entry.bytes);
    }
    // The system loads it as the application's icon.
    EXPECT_NE(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, 32, 32, 0), nullptr);
}

std::string own_manifest() {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    // An empty string when there is no manifest, so every find in the manifest tests fails.
    if (found == nullptr) return {};
    const char* text = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
    // The resource has no terminating NUL, so the length comes from SizeofResource.
    return std::string(text, SizeofResource(nullptr, found));
}

TEST(WindowsResources, ManifestAsksForCommonControlsSix) {
    const std::string manifest = own_manifest();
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
}

TEST(WindowsResources, ManifestMakesTheProcessPerMonitorDpiAware) {
    const std::string manifest = own_manifest();
    // The dpiAwareness list and the dpiAware element are both checked, so both forms must be
    // present.
    EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos) << manifest;
    // The loader read it: the process is per-monitor aware from its start, with no call of its own.
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

} // namespace
