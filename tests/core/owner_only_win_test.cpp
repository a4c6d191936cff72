// Files the program writes for itself are the current user's alone on Windows: each carries an
// explicit, protected access list with one entry, for the user, read back through the real
// security APIs.
//
// Wine difference this file allows for: wine 8 stores no access list for a file; it turns the
// one given at creation into Unix permission bits (0600 here) and reports a list made from
// them, with an entry for SYSTEM and without the protected flag. Under wine the test checks
// that nobody but the user (and that SYSTEM entry) appears; a file created without its own
// list shows Everyone there.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "core/win_handles_win.h"
#include "tests/support/temp_folder.h"

namespace vornet {
namespace {

std::wstring wide(const std::string& utf8) {
    WideString w = utf8ToWide(utf8);
    return std::wstring(w.begin(), w.end());
}

std::vector<unsigned char> currentUserSid() {
    HANDLE raw = nullptr;
    std::vector<unsigned char> sid;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return sid;
    win::KernelHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return sid;
    PSID found = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    sid.assign(static_cast<unsigned char*>(found), static_cast<unsigned char*>(found) + GetLengthSid(found));
    return sid;
}

bool runningUnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool isLocalSystem(PSID sid) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) return false;
    const bool same = EqualSid(sid, system) != FALSE;
    FreeSid(system);
    return same;
}

// Everyone may read what is created in `folder`, by an inheritable entry: what a file would
// get without an access list of its own.
bool letEveryoneReadInside(const std::string& folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Owner full control, Everyone read, both passed on to files and folders inside.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FR;;;WD)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return false;
    }
    win::LocalMemory owner(descriptor);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return false;
    std::wstring path = wide(folder);
    return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr) == ERROR_SUCCESS;
}

// Problems with the access list of `path`, empty when it is the user's alone.
std::string ownerOnlyProblems(const std::string& path, const std::vector<unsigned char>& user) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = wide(path);
    DWORD error = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                        nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return "GetNamedSecurityInfoW failed with " + std::to_string(error);
    win::LocalMemory owner(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::string problems;
    if (dacl == nullptr) return "no access list: everyone has access";
    // Wine keeps no access list of its own: it maps the list given at creation onto the Unix
    // permission bits and reports one made from them (SYSTEM, the owner, Everyone when others
    // may read), never protected.
    const bool wine = runningUnderWine();
    if (!wine && !(control & SE_DACL_PROTECTED)) problems += "the access list takes entries from the folder; ";
    if (!wine && dacl->AceCount != 1) problems += std::to_string(dacl->AceCount) + " entries instead of 1; ";
    bool userHasFullAccess = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            problems += "entry " + std::to_string(i) + " is not an allowing entry; ";
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
        if (EqualSid(sid, const_cast<unsigned char*>(user.data()))) {
            userHasFullAccess = (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
        } else if (!(wine && isLocalSystem(sid))) {
            problems += "entry " + std::to_string(i) + " is for another account; ";
        }
    }
    if (!userHasFullAccess) problems += "the user lacks full access; ";
    return problems;
}

// Every way the program creates a file of its own: the atomic replace behind the status file,
// statistics and state files (new and over an existing file), and the capture file.
TEST(OwnerOnlyFiles, CarryTheUsersOwnAccessListOnly) {
    const std::vector<unsigned char> user = currentUserSid();
    ASSERT_FALSE(user.empty());
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> create;
    };
    const Case cases[] = {
        {"atomic replace, new file",
         [](const std::string& path) { return writeFileAtomically(path, "{}").has_value(); }},
        {"atomic replace over a readable file",
         [](const std::string& path) {
             std::FILE* file = _wfopen(wide(path).c_str(), L"wb");
             if (file == nullptr) return false;
             std::fclose(file);
             return writeFileAtomically(path, "{}").has_value();
         }},
        {"capture file", [](const std::string& path) { return createPrivateFile(path) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder scratch;
        const std::string folder = scratch.file("shared");
        ASSERT_TRUE(createPrivateFolders(folder));
        ASSERT_TRUE(letEveryoneReadInside(folder));
        // The folder really passes Everyone on: a file made without an access list of its own.
        const std::string plain = joinPath(folder, "plain.txt");
        std::FILE* file = _wfopen(wide(plain).c_str(), L"wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        ASSERT_FALSE(ownerOnlyProblems(plain, user).empty());

        const std::string path = joinPath(folder, "stats.json");
        ASSERT_TRUE(c.create(path));
        EXPECT_EQ(ownerOnlyProblems(path, user), "");
    }
}

}  // namespace
}  // namespace vornet
