// The Refresh pipeline: the local metafile, the alias, the catalog and the check of what they gave, each fetching step
// waiting for its document, its running fetch or its resume time.
#include "base/repository_internal.h"

#include "core/dictionary.h"
#include "core/path.h"

namespace {

void DestroyStep(RepositoryStep *step) {
    delete step;
}

// ---- Step 1: the local metafile ----

void StartLocalMetaFile(RepositoryPipeline *pipeline, RepositoryStep *step) {
    if (!step->repository->hasLocalMetafile)
        RepositoryPipeline_Next(pipeline);
}

// Settled is tested first and ends the step; a document that is busy or whose resume time lies
// ahead is left alone. Otherwise a load is started, so a later tick can make another attempt.
void TickLocalMetaFile(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    RepositoryMetaFile *document = &repository->localMetaFile;
    if (RepositoryMetaFile_IsSettled(document)) {
        // The update record is read once the local metafile has settled and before the pipeline
        // moves on, because Repository_IsBetweenBuilds compares the two.
        Repository_LoadUpdateRecord(repository);
        RepositoryPipeline_Next(pipeline);
        return;
    }
    if (RepositoryMetaFile_IsBusy(document) || pipeline->tickTime < MetaFile_GetResumeTime(document->metafile))
        return;
    const char *path = nullptr;
    if (!Dictionary_GetStringByKey(repository->configuration, "metafile", &path) || path == nullptr) {
        Repository_ConfigError(repository, "Missing local metafile");
        return;
    }
    Repository_LogVerbose(repository, 0, "Loading local metafile (%s)", path);
    // MetaFile_Start takes a URL, so the path is converted first. The last argument is the choice
    // of authentication, which a local file does without.
    MetaFile_Start(document->metafile, File_PathToUrl(path).c_str(), false);
}

constexpr RepositoryStepOps kLocalMetaFileOps = {DestroyStep, StartLocalMetaFile, TickLocalMetaFile, nullptr};

// ---- Step 2: the alias ----

void StartAlias(RepositoryPipeline *pipeline, RepositoryStep *step) {
    (void)pipeline;
    Repository *repository = step->repository;
    step->url.clear();
    const char *id = nullptr;
    if (!Dictionary_GetStringByPath(repository->configuration, "remote.id", &id))
        Dictionary_GetStringByKey(repository->configuration, "remoteId", &id);
    // The id is copied into the repository's own string, left empty when neither key is set. With
    // a configured id the alias is skipped, and TickAlias ends the step once the alias reports
    // done.
    repository->configuredRemoteId = id != nullptr ? id : "";
    if (!repository->configuredRemoteId.empty()) {
        Alias_Skip(repository->alias);
        return;
    }
    const char *url = nullptr;
    // The repository's own alias goes before the global one, and the global dictionary may be
    // null. When both lookups fail, url is set to null so that the test below can rely on it.
    if (!Dictionary_GetStringByKey(repository->configuration, "alias", &url) &&
        (repository->global == nullptr || !Dictionary_GetStringByPath(repository->global, "alias.url", &url)))
        url = nullptr;
    if (url == nullptr) {
        Repository_LogVerbose(repository, 0, "Alias not configured");
        Alias_Skip(repository->alias);
        return;
    }
    step->url = url;
    Alias_SetName(repository->alias, repository->name.c_str(), repository->name.size());
}

void TickAlias(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    Alias *alias = repository->alias;
    if (Alias_IsDone(alias)) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    if (Alias_IsBusy(alias) || pipeline->tickTime < Alias_GetResumeTime(alias))
        return;
    // Authentication is judged again for each attempt, from the URL that StartAlias stored in the
    // step.
    Alias_Start(alias, step->url.c_str(), Repository_NeedsAuthentication(repository, step->url.c_str()));
}

constexpr RepositoryStepOps kAliasOps = {DestroyStep, StartAlias, TickAlias, nullptr};

// ---- Step 3: the catalog ----

void TickCatalog(RepositoryPipeline *pipeline, RepositoryStep *step) {
    Repository *repository = step->repository;
    Catalog *catalog = repository->catalog;
    if (Catalog_IsDone(catalog)) {
        RepositoryPipeline_Next(pipeline);
        return;
    }
    if (Catalog_IsBusy(catalog) || pipeline->tickTime < Catalog_GetResumeTime(catalog))
        return;
    Repository_RequestCatalog(repository);
}

constexpr RepositoryStepOps kCatalogOps = {DestroyStep, nullptr, TickCatalog, nullptr};

// ---- Step 4: the check ----

void StartCheck(RepositoryPipeline *, RepositoryStep *step) {
    Repository *repository = step->repository;
    const uint32_t flags = repository->stateFlags;
    // The local metafile is tested first, so at most one of the two errors is raised. The refresh
    // flag is cleared on every path, and the step has no tick function: all its work is done at
    // the start.
    if ((flags & REPOSITORY_STATEFLAG_LOCAL_METAFILE) == 0)
        Repository_ConfigError(repository, "Local metafile not loaded");
    else if ((flags & REPOSITORY_STATEFLAG_REMOTE_ID) == 0)
        Repository_ConfigError(repository, "Remote metafile not loaded");
    Repository_SetRefresh(repository, false);
}

constexpr RepositoryStepOps kCheckOps = {DestroyStep, StartCheck, nullptr, nullptr};

} // namespace

void RepositoryRefresh_Build(Repository *repository, RepositoryPipeline *pipeline) {
    // The steps run in the order their results are needed, with the check last because it reads
    // the state flags the earlier ones leave. Each step is freed through the destroy function in
    // its table.
    for (const RepositoryStepOps *ops : {&kLocalMetaFileOps, &kAliasOps, &kCatalogOps, &kCheckOps}) {
        auto *step = new RepositoryStep;
        step->ops = ops;
        step->repository = repository;
        pipeline->steps.push_back(step);
    }
}

const RepositoryStepOps *RepositoryRefresh_LocalMetaFileOps() {
    return &kLocalMetaFileOps;
}

void Repository_RequestCatalog(Repository *repository) {
    Repository_Check(repository);
    CatalogRequestInput input;
    input.remoteId = Repository_GetRemoteId(repository);
    const char *localId = Repository_GetLocalId(repository);
    input.localId = localId != nullptr ? localId : "";
    input.configuration = repository->configuration;
    input.global = repository->global;
    input.requireCatalog = repository->requireCatalog;
    input.allowUpdatePath = repository->allowMask || repository->allowUpdatePath;
    // The plan is made from the same input as the request and before it, to learn the URL that
    // authentication is judged by and the outcome to report. The plan's URL is read only when the
    // action is Start; errors are raised after Catalog_Request was called.
    const CatalogPlan plan = Catalog_PlanRequest(repository->catalog, input);
    const bool authenticate =
        plan.action == CatalogAction::Start && Repository_NeedsAuthentication(repository, plan.url.c_str());
    Catalog_Request(repository->catalog, input, authenticate);
    if (plan.action == CatalogAction::ConfigError)
        Repository_ConfigError(repository, plan.message.c_str());
    else if (plan.action == CatalogAction::Refused)
        Repository_ConfigError(repository, "Invalid remote id");
}
