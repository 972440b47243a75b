#pragma once
// The sync service: the roads that capture commits into the records of
// vorbix/records.hpp, and their upload, project resolution and context
// refresh.
#include "vorbix/services/sync_service/full_sync.hpp"
#include "vorbix/services/sync_service/platform_skills.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/services/sync_service/rules_cache.hpp"
#include "vorbix/services/sync_service/upload.hpp"
