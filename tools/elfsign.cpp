// Signs an ELF file the way kernel modules are signed: a detached PKCS#7 signature made by
// `openssl cms -sign -binary -outform DER -noattr` over the file's signed content (the file without the contents of
// its ".datastore" section), appended with the 12-byte trailer and the marker line.
// elfsign [--certfile CHAIN.pem] [--md ALG] SIGNER.pem KEY.pem FILE exits 0 when the file is signed, else 1.
#include "core/output.h"
#include "core/programargs.h"
#include "crypto/elffile.h"

#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr ProgramArgs kProgram = {"elfsign",
                                  "usage: elfsign [--certfile CHAIN.pem] [--md ALG] SIGNER.pem KEY.pem FILE\n"};

int Fail(const char *reason, const char *what) {
    Output_Error("elfsign: %s%s\n", reason, what);
    return 1;
}

// Runs the program with the arguments (no shell between); true when it exits with 0.
bool Run(std::vector<std::string> arguments) {
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        ;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A new empty file in the temporary folder; its path, or empty.
std::string TempFile() {
    char pattern[] = "/tmp/elfsignXXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0)
        return {};
    close(fd);
    return pattern;
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    std::string certfile;
    std::string digest = "sha256";
    int at = 1;
    for (; at + 1 < argc && strncmp(argv[at], "--", 2) == 0; at += 2) {
        if (strcmp(argv[at], "--certfile") == 0)
            certfile = argv[at + 1];
        else if (strcmp(argv[at], "--md") == 0)
            digest = argv[at + 1];
        else
            return ProgramArgs_Refuse(kProgram, argc, argv);
    }
    if (argc - at != 3)
        return ProgramArgs_Refuse(kProgram, argc, argv);
    const char *signer = argv[at], *key = argv[at + 1], *path = argv[at + 2];
    if (ElfFile_HasSignature(path))
        return Fail("already signed: ", path);
    std::string content;
    if (!ElfFile_ReadSignedContent(path, &content))
        return Fail("no readable ELF file: ", path);
    std::string contentPath = TempFile();
    std::string signaturePath = TempFile();
    if (contentPath.empty() || signaturePath.empty())
        return Fail("no temporary file", "");
    std::ofstream(contentPath, std::ios::binary) << content;
    std::vector<std::string> command = {"openssl",     "cms",     "-sign", "-binary", "-outform",  "DER",
                                        "-noattr",     "-md",     digest,  "-in",     contentPath, "-out",
                                        signaturePath, "-signer", signer,  "-inkey",  key};
    if (!certfile.empty()) {
        command.push_back("-certfile");
        command.push_back(certfile);
    }
    bool signedOk = Run(command);
    std::ifstream in(signaturePath, std::ios::binary);
    std::vector<uint8_t> signature(std::istreambuf_iterator<char>(in), {});
    remove(contentPath.c_str());
    remove(signaturePath.c_str());
    if (!signedOk || signature.empty())
        return Fail("openssl cms -sign failed for ", path);
    const uint32_t length = (uint32_t)signature.size();
    const uint8_t trailer[12] = {0,
                                 0,
                                 2,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 (uint8_t)(length >> 24),
                                 (uint8_t)(length >> 16),
                                 (uint8_t)(length >> 8),
                                 (uint8_t)length};
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char *>(signature.data()), (std::streamsize)signature.size());
    out.write(reinterpret_cast<const char *>(trailer), sizeof(trailer));
    out << ELFFILE_SIGNATURE_MARKER;
    out.close();
    if (!out)
        return Fail("cannot write ", path);
    return 0;
}
