// Shortcuts as freedesktop desktop entries. Every value is escaped by the entry format's rules and every argument
// quoted by its command-line rules, so that no name or argument can add a key or change the command that runs.
#include "core/platform-shortcut.h"

#include "core/check.h"
#include "core/cmdline.h"
#include "core/file.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr mode_t kShortcutMode = 0755; // desktops start only entries marked executable

bool HasControlChar(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

// One file name, so that the entry lands in the folder it was asked for ('\' reads as a separator in paths here).
bool IsSingleName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
           !HasControlChar(name);
}

// The shortcut's path, or none when the name is refused.
std::optional<std::string> ShortcutPath(const char *folder, const char *name) {
    if (!IsSingleName(name)) {
        LOG_DEBUG("Refusing shortcut name '%s'", name);
        Platform_SetLastError(PlatformError_InvalidName);
        return std::nullopt;
    }
    std::string path = File_MakeExpandedPath(folder);
    File_FixPath(path, true);
    return path + name + PLATFORM_SHORTCUT_EXTENSION;
}

// The value of a string key: the entry format's escapes for the backslash and a leading blank (control characters
// were refused before).
std::string EscapeValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\')
            out += "\\\\";
        else if (i == 0 && text[i] == ' ')
            out += "\\s";
        else
            out += text[i];
    }
    return out;
}

// One argument of the Exec key before the value escapes: bare when it holds no reserved character, else in double
// quotes with '"', '`', '$' and '\' escaped; '%' doubled everywhere, since a single one starts a field code.
std::string QuoteArgument(std::string_view argument) {
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    std::string out;
    if (quote)
        out += '"';
    for (char c : argument) {
        if (c == '%')
            out += "%%";
        else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += std::string{'\\', c};
        else
            out += c;
    }
    if (quote)
        out += '"';
    return out;
}

std::string DesktopEntry(const std::string &target, const std::vector<std::string> &arguments, const char *name,
                         const char *iconPath, uint32_t flags) {
    std::string exec;
    if ((flags & PLATFORM_SHORTCUT_RUN_AS_ADMIN) != 0)
        exec = "pkexec ";
    exec += QuoteArgument(target);
    for (const std::string &argument : arguments)
        exec += " " + QuoteArgument(argument);
    std::string_view folder = File_GetDirectory(target);
    if (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    const std::string icon = iconPath != nullptr && iconPath[0] != '\0' ? iconPath : target;

    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text += "Name=" + EscapeValue(name) + "\n";
    text += "Exec=" + EscapeValue(exec) + "\n";
    if (!folder.empty())
        text += "Path=" + EscapeValue(folder) + "\n";
    text += "Icon=" + EscapeValue(icon) + "\n";
    text += "Terminal=false\n";
    return text;
}

} // namespace

bool Platform_CreateShortcut(const char *target, const char *arguments, int32_t, const char *folder, const char *name,
                             const char *iconPath, uint32_t flags) {
    CHECK_POINTER(target);
    CHECK_POINTER(name);
    if (target[0] == '\0' || name[0] == '\0' || folder == nullptr)
        return false;
    const std::optional<std::string> path = ShortcutPath(folder, name);
    if (!path)
        return false;
    std::vector<std::string> tokens = arguments != nullptr ? CmdLine_Split(arguments) : std::vector<std::string>{};
    // The executable's name may not hold '=' in an entry; no value may hold a control character.
    bool refused = HasControlChar(target) || std::string_view(target).find('=') != std::string_view::npos;
    refused = refused || (iconPath != nullptr && HasControlChar(iconPath));
    for (const std::string &token : tokens)
        refused = refused || HasControlChar(token);
    if (refused) {
        LOG_DEBUG("Refusing shortcut '%s': its target or arguments cannot be written", path->c_str());
        Platform_SetLastError(PlatformError_InvalidParameter);
        return false;
    }
    const std::string text = DesktopEntry(target, tokens, name, iconPath, flags);

    File *file = File_Create();
    bool saved = File_OpenForReplace(file, path->c_str());
    if (saved) {
        int32_t written = 0;
        saved = File_Write(file, text.data(), static_cast<uint32_t>(text.size()), &written) &&
                fchmod(File_GetDescriptor(file), kShortcutMode) == 0 && File_CommitReplace(file);
    }
    if (!saved) {
        const int32_t error = File_GetError(file) != 0 ? File_GetError(file) : (int32_t)Platform_GetLastError();
        LOG_DEBUG("Cannot save shortcut '%s' (0x%.8lX) [LE: %d]", path->c_str(), (uint32_t)error, error);
        File_Close(file);
        Platform_SetLastError(static_cast<uint32_t>(error));
    }
    File_Release(&file);
    return saved;
}

bool Platform_DeleteShortcut(const char *folder, const char *name) {
    CHECK_POINTER(name);
    if (name[0] == '\0' || folder == nullptr)
        return false;
    const std::optional<std::string> path = ShortcutPath(folder, name);
    return path && Platform_DeletePath(-1, path->c_str());
}
