#pragma once
// Leaving the platform-skill install of a sync to a later `vorbix sync`, for
// callers that must answer sooner than the install can take.

namespace vorbix::services::sync_service {

// For as long as it lives, ensure_platform_skills installs nothing in this
// process. Not meant to be shared between threads.
class PlatformSkillsDeferred {
 public:
  PlatformSkillsDeferred();
  ~PlatformSkillsDeferred();
  PlatformSkillsDeferred(const PlatformSkillsDeferred&) = delete;
  PlatformSkillsDeferred& operator=(const PlatformSkillsDeferred&) = delete;

 private:
  bool previous_;
};

}  // namespace vorbix::services::sync_service
