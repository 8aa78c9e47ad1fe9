// The removal script's variables and texts, and the rules that keep a removal path away from folders that are not
// an installation's.
#include "host/implode.h"

#include <filesystem>
#include <string_view>

#include "core/file.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/strformat.h"

namespace {

constexpr const char *kCategory = "Implode";

bool Verbose() {
    return Debug_IsVerbose(kCategory, 1);
}

std::string VariableName(size_t i) {
    return Str_Format("ImplodeFileName%d", static_cast<int>(i));
}

// Without its trailing separators ("/" stays "/").
std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The folder part of the path with a trailing separator.
std::string ParentOf(std::string_view path) {
    return std::string(File_GetDirectory(Trimmed(std::string(path))));
}

// The two forms of a path the rules are checked against: as written (with "." and ".." resolved) and with its links
// resolved as far as it exists.
std::vector<std::string> Forms(const std::string &path) {
    namespace fs = std::filesystem;
    std::vector<std::string> forms{Trimmed(fs::path(path).lexically_normal().string())};
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (!error)
        forms.push_back(Trimmed(resolved.lexically_normal().string()));
    return forms;
}

std::vector<std::string> ProtectedFolders() {
    std::vector<std::string> folders;
    const std::string homeText = Platform_GetEnvironmentVariable("HOME");
    if (!homeText.empty())
        folders.push_back(homeText);
    const struct {
        const char *variable;
        const char *fallback;
    } bases[] = {{"XDG_DATA_HOME", "/.local/share"},
                 {"XDG_CONFIG_HOME", "/.config"},
                 {"XDG_CACHE_HOME", "/.cache"},
                 {"XDG_STATE_HOME", "/.local/state"},
                 {"XDG_RUNTIME_DIR", nullptr}};
    for (const auto &base : bases) {
        const std::string value = Platform_GetEnvironmentVariable(base.variable);
        if (!value.empty() && value[0] == '/')
            folders.push_back(value);
        if (base.fallback != nullptr && !homeText.empty())
            folders.push_back(homeText + base.fallback);
    }
    for (const char *system : {"/usr/local", "/usr/share", "/usr/lib", "/usr/bin", "/var/lib", "/var/tmp"})
        folders.push_back(system);
    std::vector<std::string> all;
    for (const std::string &folder : folders)
        for (const std::string &form : Forms(folder))
            all.push_back(form);
    return all;
}

} // namespace

bool Implode_IsRefusedPath(const std::string &path) {
    if (path.empty() || path[0] != '/' || path.find_first_of("%$~") != std::string::npos)
        return true;
    const std::vector<std::string> protectedFolders = ProtectedFolders();
    for (const std::string &form : Forms(path)) {
        // The root and the top-level folders: one component or none.
        if (form.find('/', 1) == std::string::npos)
            return true;
        for (const std::string &folder : protectedFolders) {
            // The folder itself or one above it.
            if (form == folder || (folder.size() > form.size() && folder.compare(0, form.size(), form) == 0 &&
                                   folder[form.size()] == '/'))
                return true;
        }
    }
    return false;
}

std::string Implode_BuildShellText(size_t fileCount, bool keepScript) {
    std::string text = "#!/bin/sh\nattempt=Z\nwhile :; do\n    left=\n";
    for (size_t i = 0; i < fileCount; i++) {
        const std::string name = VariableName(i);
        text += "    rm -f -- \"$" + name + "\"\n";
        text += "    if [ -e \"$" + name + "\" ] || [ -L \"$" + name + "\" ]; then left=1; fi\n";
    }
    // The wait command is ours, set by the host; it is split into its words on purpose.
    text += "    if [ -z \"$left\" ] || [ \"$attempt\" = ZZZ ]; then break; fi\n"
            "    $ImplodeSleep\n"
            "    attempt=\"${attempt}Z\"\n"
            "done\n"
            "if [ -n \"$ImplodeDirectory\" ]; then rmdir -- \"$ImplodeDirectory\" 2>/dev/null; fi\n"
            "if [ -n \"$ImplodeGrandparentDirectory\" ]; then rmdir -- \"$ImplodeGrandparentDirectory\" 2>/dev/null; "
            "fi\n";
    if (!keepScript)
        text += "rm -f -- \"$ImplodeSelfFileName\"\n";
    return text;
}

bool Implode_CollectFiles(const char *path) {
    const std::string text = path != nullptr ? path : "";
    if (Implode_IsRefusedPath(text)) {
        LOG_ERROR("Implode path refused (%s)", text.c_str());
        return false;
    }
    std::vector<std::string> files;
    std::error_code error;
    if (std::filesystem::is_directory(text, error)) {
        const std::string folder = Trimmed(text) + "/";
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (!it->is_directory(error))
                files.push_back(folder + it->path().filename().string());
    } else {
        files.push_back(text);
    }
    return Implode_BuildScript(files, true, true);
}

bool Implode_BuildScript(const std::vector<std::string> &files, bool withParent, bool withGrandparent) {
    const bool verbose = Verbose();
    for (size_t i = 0; i < files.size(); i++) {
        File_MakeWritable(files[i].c_str());
        Platform_SetEnvironmentVariable(VariableName(i).c_str(), files[i].c_str());
        if (verbose)
            LOG_DEBUG("Implode - File %d - %s", static_cast<int>(i), files[i].c_str());
    }
    std::string parent, grandparent;
    // A folder above the installation that the rules protect (a top-level or base folder) is never touched, even
    // when it happens to be empty.
    if (withParent && !files.empty() && !Implode_IsRefusedPath(ParentOf(files.back()))) {
        parent = ParentOf(files.back());
        File_MakeWritable(parent.c_str());
        if (verbose)
            LOG_DEBUG("Implode - Parent Directory - %s", parent.c_str());
    }
    if (withGrandparent && !files.empty() && !Implode_IsRefusedPath(ParentOf(ParentOf(files.back())))) {
        grandparent = ParentOf(ParentOf(files.back()));
        File_MakeWritable(grandparent.c_str());
        if (verbose)
            LOG_DEBUG("Implode - Grandparent Directory - %s", grandparent.c_str());
    }
    Platform_SetEnvironmentVariable("ImplodeDirectory", parent.c_str());
    Platform_SetEnvironmentVariable("ImplodeGrandparentDirectory", grandparent.c_str());
    Implode_Start(Implode_BuildShellText(files.size(), verbose));
    return true;
}
