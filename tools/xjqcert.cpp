// Checks a certificate with the system's own chain walker against the platform store:
// xjqcert [--host NAME] CERT.pem [BAG.pem...] puts the first certificate of each file into one list, verifies the
// first (and the host name), prints the description lines and exits 0 when trusted, else 1 with the reason.
#include "core/output.h"
#include "core/programargs.h"
#include "crypto/certstorei.h"
#include "crypto/certstoreplatform.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr ProgramArgs kProgram = {"xjqcert", "usage: xjqcert [--host NAME] CERT.pem [BAG.pem...]\n"};

// Prints a description line without the log's object prefix (the text after the first " - ").
void PrintLine(void *, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    const char *text = strstr(line, " - ");
    Output_Message("%s\n", text != nullptr ? text + 3 : line);
}

bool Load(const char *path, X509List *list) {
    std::ifstream in(path, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    X509 *certificate = X509_Create();
    X509_SetLogCallback(certificate, nullptr, PrintLine);
    if (!in.good() && !in.eof()) {
        Output_Error("xjqcert: cannot read %s\n", path);
        X509_Delete(certificate);
        return false;
    }
    if (!X509_FromPem(certificate, text.data(), text.size()) || !X509_LoadPart(certificate, X509Part_Serial)) {
        Output_Error("xjqcert: no certificate in %s\n", path);
        X509_Delete(certificate);
        return false;
    }
    X509List_Append(list, &certificate);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    const char *host = nullptr;
    std::vector<const char *> paths;
    for (int i = 1; i < argc; i++) {
        if (i + 1 < argc && strcmp(argv[i], "--host") == 0)
            host = argv[++i];
        else if (argv[i][0] != '-')
            paths.push_back(argv[i]);
        else
            return ProgramArgs_Refuse(kProgram, argc, argv);
    }
    if (paths.empty())
        return ProgramArgs_Refuse(kProgram, argc, argv);
    X509List *list = X509List_Create();
    for (const char *path : paths) {
        if (!Load(path, list)) {
            X509List_Free(&list);
            return 1;
        }
    }
    X509 *first = nullptr;
    X509List_GetFirst(list, &first);
    CertStorePlatform *platform = CertStorePlatform_Create();
    CertStoreInterface *store = CertStorePlatform_GetInterface(platform);
    CertStorePlatform_Release(&platform);
    int result = 0;
    if (!X509List_VerifyChain(list, first, store)) {
        Output_Error("xjqcert: the certificate is not trusted\n");
        result = 1;
    } else if (host != nullptr && !X509_MatchesHost(first, host)) {
        Output_Error("xjqcert: the certificate does not name %s\n", host);
        result = 1;
    }
    X509List_Describe(list);
    CertStoreInterface_Release(&store);
    X509List_Free(&list);
    return result;
}
