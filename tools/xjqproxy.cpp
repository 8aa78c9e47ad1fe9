// xjqproxy: prints the proxy list the proxy library answers for a URL.
//   xjqproxy [--pac URL] URL      (--pac sets the auto-config URL override)
#include "core/output.h"
#include "core/programargs.h"
#include "net/proxy/config.h"
#include "net/proxy/log.h"
#include "net/proxy/quillet.h"
#include "net/proxy/resolver.h"
#include "net/url.h"

#include <cstring>
#include <optional>

namespace {

constexpr ProgramArgs kProgram = {"xjqproxy", "usage: xjqproxy [--pac URL] URL\n"};

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    const char *pac = nullptr;
    const char *url = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--pac") == 0 && i + 1 < argc)
            pac = argv[++i];
        else if (url == nullptr && argv[i][0] != '-')
            url = argv[i];
        else
            return ProgramArgs_Refuse(kProgram, argc, argv);
    }
    if (url == nullptr)
        return ProgramArgs_Refuse(kProgram, argc, argv);
    // A word that is no URL would be answered as one the library cannot place, with a list that means nothing.
    if (URL_GetProtocol(url).empty() || URL_GetHost(url, true).empty())
        return ProgramArgs_Refuse(kProgram, argc, argv, "the URL must have a scheme and a host, as http://host/");
    Output_AddSecretsOfArguments(argc, argv);
    // Without hooks the library's lines go to standard error through the writer, so that standard output holds only
    // the list.
    quillet_global_init();
    if (pac != nullptr)
        quillet_config_set_auto_config_url_override(pac);
    int status = 1;
    quillet_resolver *resolver = quillet_resolver_create();
    if (resolver != nullptr && quillet_resolver_get_proxies_for_url(resolver, url) &&
        quillet_resolver_wait(resolver, 0) && quillet_resolver_get_list(resolver) != nullptr) {
        Output_Message("%s\n", quillet_resolver_get_list(resolver));
        status = 0;
    } else {
        Output_Error("xjqproxy: no proxy list for %s (error %d)", Output_Url(url).c_str(),
                     quillet_resolver_get_error(resolver));
    }
    quillet_resolver_delete(&resolver);
    quillet_global_uninit();
    return status;
}
