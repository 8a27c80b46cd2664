// The resources of brisvane-cli.exe and brisvane.exe, read back from the built files as the
// system reads them: the version block, the icon group 32512 and its images, the manifest, and
// the subsystem (a console program and a window program).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brisvane/identity.hpp"

namespace {

namespace fs = std::filesystem;
using brisvane::identity::product_name;
using brisvane::identity::version;

/// One executable and what its manifest and header must say.
struct Executable {
    wchar_t const* name;
    WORD subsystem;
    // Each text is searched for literally in the manifest, so spacing and attribute order count.
    // The views point at string literals, which live as long as the program.
    std::vector<std::string_view> manifest_holds;
    std::vector<std::string_view> manifest_lacks;
};

// One entry yields one run of each Resources test. The window program joins the table only when
// BRISVANE_TEST_WINDOW is defined, so without it the suite still runs for the console program
// alone.
Executable const executables[] = {
    {L"brisvane-cli.exe",
     IMAGE_SUBSYSTEM_WINDOWS_CUI,
     {},
     {"requestedExecutionLevel", "dpiAware", "supportedOS", "<file"}},
#ifdef BRISVANE_TEST_WINDOW
    {L"brisvane.exe",
     IMAGE_SUBSYSTEM_WINDOWS_GUI,
     {"<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2<",
      "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"},
     {"requestedExecutionLevel", "<file"}},
#endif
};

/// The executable, built into the same folder as this test.
fs::path built_path(wchar_t const* name)
{
    // GetModuleFileNameW returns the number of characters it wrote without the terminator, so the
    // resize cuts the zero filling off. Left in place, those zeros would become part of the path.
    std::wstring self(MAX_PATH, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path() / name;
}

std::string utf8(std::wstring_view wide)
{
    std::string out;
    for (wchar_t c : wide)
        out += static_cast<char>(c);  // the values checked here are ASCII
    return out;
}

// Runs each test once per entry of executables. SetUp maps the file, resource() reads from that
// mapping and TearDown releases it; the version and header tests open the file by its path as
// well.
class Resources : public ::testing::TestWithParam<Executable> {
protected:
    fs::path path() const { return built_path(GetParam().name); }

    void SetUp() override
    {
        // Mapping as data runs no code of the program and loads none of its imports. The handle
        // serves the resource functions, not calls into the module.
        m_module = ::LoadLibraryExW(path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m_module, nullptr) << "cannot open " << path() << " as data: error " << ::GetLastError();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when there is no module to free.
        if (m_module) ::FreeLibrary(m_module);
    }

    /// The bytes of one resource, or nothing when the file has no such resource.
    std::string resource(wchar_t const* name, wchar_t const* type) const
    {
        // Name and type may be numbers wrapped by MAKEINTRESOURCEW instead of real strings, which
        // is how the tests below ask for them.
        HRSRC found = ::FindResourceW(m_module, name, type);
        if (!found) return {};
        HGLOBAL loaded = ::LoadResource(m_module, found);
        auto const* bytes = static_cast<char const*>(::LockResource(loaded));
        // The explicit length keeps zero bytes inside icons and other binary data. The result is a
        // copy, so it does not depend on the module staying loaded.
        return bytes ? std::string(bytes, ::SizeofResource(m_module, found)) : std::string{};
    }

    HMODULE m_module = nullptr;
};

TEST_P(Resources, VersionBlockNamesTheProductAndItsVersion)
{
    std::wstring const path = this->path().wstring();
    DWORD ignored = 0;
    DWORD const size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    // VerQueryValueW hands out pointers into this buffer, so it must outlive the last use of
    // fixed, translation and text.
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first, so the minor version comes before the major. Version
    // 1.2.3 gives 0x00010002 here and 0x00030000 for the low half.
    DWORD const high = MAKELONG(brisvane::identity::version_minor, brisvane::identity::version_major);
    DWORD const low = MAKELONG(0, brisvane::identity::version_patch);
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

    struct Translation {
        WORD language, code_page;
    }* translation = nullptr;
    ASSERT_TRUE(
        ::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // For the translation table the length counts bytes; for the strings below it counts
    // characters.
    ASSERT_GE(length, sizeof *translation);
    EXPECT_EQ(translation->language, 0x0409);
    // 1200 is 0x04B0. Together with language 0x0409 it forms the key 040904B0 used in the string
    // queries below, so the two must change together.
    EXPECT_EQ(translation->code_page, 1200);

    struct Expected {
        wchar_t const* key;
        std::string_view value;
    };
    for (auto [key, value] : {Expected{L"CompanyName", product_name}, Expected{L"FileDescription", product_name},
                              Expected{L"ProductName", product_name}, Expected{L"FileVersion", version},
                              Expected{L"ProductVersion", version}}) {
        wchar_t* text = nullptr;
        std::wstring const query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        ASSERT_TRUE(::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length))
            << utf8(key);
        // The length includes the terminator: a text of 5 characters reports 6. The test for zero
        // keeps the unsigned subtraction from wrapping round.
        EXPECT_EQ(utf8(std::wstring_view(text, length ? length - 1 : 0)), value) << utf8(key);
    }
}

TEST_P(Resources, IconGroupHoldsFourSquareImagesOf32Bits)
{
    // The group's directory (GRPICONDIR) and its entries (GRPICONDIRENTRY), as stored: packed.
#pragma pack(push, 2)
    struct GroupEntry {
        // One byte cannot hold 256, so that side is stored as 0.
        BYTE width, height, colours, reserved;
        WORD planes, bit_count;
        // With a packing of 2 the entry takes 14 bytes; the natural alignment of this DWORD would
        // pad it to 16 and shift each entry after the first.
        DWORD bytes;
        WORD id;
    };
    struct GroupHeader {
        WORD reserved, type, count;
    };
#pragma pack(pop)
    std::string const group = resource(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
    ASSERT_GE(group.size(), sizeof(GroupHeader));
    auto const* header = reinterpret_cast<GroupHeader const*>(group.data());
    EXPECT_EQ(header->type, 1);  // icons, not cursors
    ASSERT_EQ(header->count, 4);
    // Four entries make 6 + 4 * 14 = 62 bytes. The exact match is what allows the loop below to
    // read four entries without leaving the data.
    ASSERT_EQ(group.size(), sizeof(GroupHeader) + 4 * sizeof(GroupEntry));
    auto const* entries = reinterpret_cast<GroupEntry const*>(group.data() + sizeof(GroupHeader));

    std::vector<int> sizes;
    for (int i = 0; i < 4; ++i) {
        GroupEntry const& entry = entries[i];
        int const side = entry.width == 0 ? 256 : entry.width;  // 0 stands for 256
        EXPECT_EQ(entry.height, entry.width);
        EXPECT_EQ(entry.bit_count, 32) << side << " px";
        sizes.push_back(side);
        // The group holds only descriptions; the pixels lie in a separate resource found by the
        // entry's id.
        std::string const image = resource(MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3) /* RT_ICON */);
        EXPECT_EQ(image.size(), entry.bytes) << side << " px";
        // The system can draw it at that size: the image decodes into an icon handle.
        HICON icon = ::CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                                static_cast<DWORD>(image.size()), TRUE, 0x00030000, side, side,
                                                LR_DEFAULTCOLOR);
        EXPECT_NE(icon, nullptr) << side << " px";
        if (icon) ::DestroyIcon(icon);
    }
    // Comparing whole vectors also fixes the order of the images in the group, not just which
    // sizes exist.
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 128, 256}));
}

TEST_P(Resources, ManifestAsksForCommonControls6AndWhatItsProgramNeeds)
{
    std::string const manifest = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos)
        << manifest;
    for (std::string_view wanted : GetParam().manifest_holds)
        EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
    for (std::string_view other : GetParam().manifest_lacks)
        EXPECT_EQ(manifest.find(other), std::string::npos) << other;
}

TEST_P(Resources, HeaderNamesItsSubsystem)
{
    // The header is read from the raw file, since e_lfanew is an offset from its start.
    std::ifstream in(path(), std::ios::binary);
    // Zeroed first, so a file that cannot be opened or read fails at the signature check instead
    // of comparing stray memory. The same goes for nt below.
    IMAGE_DOS_HEADER dos{};
    in.read(reinterpret_cast<char*>(&dos), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS64 nt{};
    in.seekg(dos.e_lfanew).read(reinterpret_cast<char*>(&nt), sizeof nt);
    ASSERT_EQ(nt.Signature, DWORD(IMAGE_NT_SIGNATURE));
    EXPECT_EQ(nt.OptionalHeader.Subsystem, GetParam().subsystem);
}

// Test names may not hold dots or hyphens, so the extension is cut and hyphens are dropped:
// brisvane-cli.exe becomes brisvanecli, and brisvane.exe becomes brisvane.
INSTANTIATE_TEST_SUITE_P(Executables, Resources, ::testing::ValuesIn(executables), [](auto const& info) {
    std::string name;
    for (wchar_t const* c = info.param.name; *c && *c != L'.'; ++c)
        if (*c != L'-') name += static_cast<char>(*c);
    return name;
});

}  // namespace
