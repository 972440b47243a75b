// What the platform-skills install is pinned to. The install folder's npm
// lock: the skills tool and every package it needs at exact versions with
// their integrity hashes, so that `npm ci` installs this tree or nothing.
// Made once with npm's own client from the registry; a new version of the
// tool comes with a new lock. The skills' source revision is the build's.
#include "vorbix/services/sync_service/platform_skills.hpp"
#include "vorbix/services/sync_service/skills_revision.hpp"

namespace vorbix::services::sync_service {

// A const at namespace scope has internal linkage unless an earlier declaration says extern, so
// other source files can link to this name only through such a declaration. The text has to be
// spelled in full wherever it serves as the revision for copy_installed: require_revision compares
// that argument with each skill's "ref" as whole strings, so a shortened or differently cased form
// of the same commit throws ValueError. The 12 characters shown in its message are cut for display
// only and play no part in the match.
const std::string_view SKILLS_SOURCE_REVISION = VORBIX_SKILLS_SOURCE_REVISION_TEXT;

// This is npm's lock, not the skills-lock.json that copy_installed reads. The raw string keeps
// each byte as written, so a note placed inside would become part of the JSON and break it. `npm
// ci` refuses a package.json that disagrees with the "" entry, so the two must name the same
// skills version. The ranges only say what a package accepts; the "version" of its node_modules
// entry is what gets installed: skills asks for tar ^7.5.20 and gets 7.5.24, while ^7.0.4 and
// ^7.1.2 share the one minipass 7.1.3. The highest Node floor is that of skills, 22.20.0.
const std::string_view SKILLS_TOOL_LOCK = R"LOCK({
  "name": "vorbix-platform-skills",
  "lockfileVersion": 3,
  "requires": true,
  "packages": {
    "": {
      "name": "vorbix-platform-skills",
      "dependencies": {
        "skills": "1.7.4"
      }
    },
    "node_modules/@isaacs/fs-minipass": {
      "version": "4.0.1",
      "resolved": "https://registry.npmjs.org/@isaacs/fs-minipass/-/fs-minipass-4.0.1.tgz",
      "integrity": "sha512-wgm9Ehl2jpeqP3zw/7mo3kRHFp5MEDhqAdwy1fTGkHAwnkGOVsgpvQhL8B5n1qlb01jV3n/bI0ZfZp5lWA1k4w==",
      "license": "ISC",
      "dependencies": {
        "minipass": "^7.0.4"
      },
      "engines": {
        "node": ">=18.0.0"
      }
    },
    "node_modules/chownr": {
      "version": "3.0.0",
      "resolved": "https://registry.npmjs.org/chownr/-/chownr-3.0.0.tgz",
      "integrity": "sha512-+IxzY9BZOQd/XuYPRmrvEVjF/nqj5kgT4kEq7VofrDoM1MxoRjEWkrCC3EtLi59TVawxTAn+orJwFQcrqEN1+g==",
      "license": "BlueOak-1.0.0",
      "engines": {
        "node": ">=18"
      }
    },
    "node_modules/minipass": {
      "version": "7.1.3",
      "resolved": "https://registry.npmjs.org/minipass/-/minipass-7.1.3.tgz",
      "integrity": "sha512-tEBHqDnIoM/1rXME1zgka9g6Q2lcoCkxHLuc7ODJ5BxbP5d4c2Z5cGgtXAku59200Cx7diuHTOYfSBD8n6mm8A==",
      "license": "BlueOak-1.0.0",
      "engines": {
        "node": ">=16 || 14 >=14.17"
      }
    },
    "node_modules/minizlib": {
      "version": "3.1.0",
      "resolved": "https://registry.npmjs.org/minizlib/-/minizlib-3.1.0.tgz",
      "integrity": "sha512-KZxYo1BUkWD2TVFLr0MQoM8vUUigWD3LlD83a/75BqC+4qE0Hb1Vo5v1FgcfaNXvfXzr+5EhQ6ing/CaBijTlw==",
      "license": "MIT",
      "dependencies": {
        "minipass": "^7.1.2"
      },
      "engines": {
        "node": ">= 18"
      }
    },
    "node_modules/skills": {
      "version": "1.7.4",
      "resolved": "https://registry.npmjs.org/skills/-/skills-1.7.4.tgz",
      "integrity": "sha512-lHZJksE8UImNAr+LL6unqq7jERjdFw5EJasm17srycwL7rXHGdCmgu1L1ttLxUO9i3rdH+QQig+px0icHqLmRw==",
      "license": "MIT",
      "dependencies": {
        "tar": "^7.5.20",
        "yaml": "^2.8.3"
      },
      "bin": {
        "add-skill": "bin/cli.mjs",
        "skills": "bin/cli.mjs"
      },
      "engines": {
        "node": ">=22.20.0"
      }
    },
    "node_modules/tar": {
      "version": "7.5.24",
      "resolved": "https://registry.npmjs.org/tar/-/tar-7.5.24.tgz",
      "integrity": "sha512-to/OxuCk5DeVONcjjODT7aeoRq5NIPPlfPc0tNML+wLlnf6u5BcJz97Uukv3pT3jzorkFhUevylkAiBr+ZmV2w==",
      "license": "BlueOak-1.0.0",
      "dependencies": {
        "@isaacs/fs-minipass": "^4.0.0",
        "chownr": "^3.0.0",
        "minipass": "^7.1.2",
        "minizlib": "^3.1.0",
        "yallist": "^5.0.0"
      },
      "engines": {
        "node": ">=18"
      }
    },
    "node_modules/yallist": {
      "version": "5.0.0",
      "resolved": "https://registry.npmjs.org/yallist/-/yallist-5.0.0.tgz",
      "integrity": "sha512-YgvUTfwqyc7UXVMrB+SImsVYSmTS8X/tSrtdNZMImM+n7+QTriRXyXim0mBrTXNeqzVF0KWGgHPeiyViFFrNDw==",
      "license": "BlueOak-1.0.0",
      "engines": {
        "node": ">=18"
      }
    },
    "node_modules/yaml": {
      "version": "2.9.1",
      "resolved": "https://registry.npmjs.org/yaml/-/yaml-2.9.1.tgz",
      "integrity": "sha512-3NxN8+78OdzbT7C/WjGsyfPAtJaN3FNDsWxv7Y7mcDsT/oOmgW8BpyQQFFBnvZE3j9Y2Sdz1ULFLezL7Eb2yFw==",
      "license": "ISC",
      "bin": {
        "yaml": "bin.mjs"
      },
      "engines": {
        "node": ">= 14.6"
      },
      "funding": {
        "url": "https://github.com/sponsors/eemeli"
      }
    }
  }
}
)LOCK";

}  // namespace vorbix::services::sync_service
