// Checks a file's embedded signature against the application's certificate store, or prints its data store:
// xjqsigcheck FILE prints "verified" and exits 0 when the signature verifies, else "failed" and 1;
// xjqsigcheck --datastore [FILE] writes the data store payload of the file (default: this program) to standard
// output and exits 0, or 1 when it has none.
#include "core/output.h"
#include "core/programargs.h"
#include "crypto/auth.h"
#include "crypto/datastore.h"
#include "crypto/versioninfo.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr ProgramArgs kProgram = {"xjqsigcheck", "usage: xjqsigcheck FILE\n       xjqsigcheck --datastore [FILE]\n"};

int PrintDataStore(const char *path) {
    const std::vector<uint8_t> payload = DataStore_Read(path);
    if (payload.empty()) {
        Output_Error("xjqsigcheck: %s carries no data store\n", path != nullptr ? path : "this program");
        return 1;
    }
    return Output_Payload(payload.data(), payload.size()) ? 0 : 1;
}

int Check(const char *path) {
    CertStoreInterface *app = Auth_GetCertStore("app");
    const bool verified = VersionInfo_VerifySignature(app, path);
    Auth_ReleaseCertStore(app);
    Auth_Stop();
    Output_Message("%s\n", verified ? "verified" : "failed");
    return verified ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    if (argc >= 2 && strcmp(argv[1], "--datastore") == 0) {
        if (argc > 3 || (argc == 3 && argv[2][0] == '-'))
            return ProgramArgs_Refuse(kProgram, argc, argv);
        return PrintDataStore(argc == 3 ? argv[2] : nullptr);
    }
    if (argc != 2 || argv[1][0] == '-')
        return ProgramArgs_Refuse(kProgram, argc, argv);
    return Check(argv[1]);
}
