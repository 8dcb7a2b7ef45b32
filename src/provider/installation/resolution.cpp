/*
 * Finds an agent's program, either from an explicit path or from the managed folder
 * `<home>/providers/<kind>`, and installs it there when the policy allows. A Resolution holds the
 * install spec, the requested version, the options and one VersionProbe that every check shares,
 * so each candidate is made canonical and its probed version compared with the pin. The managed
 * path runs discovery, then takes a cross-process lock file, discovers again, asks for
 * confirmation when the policy says so, installs, and discovers a last time. Every failure reaches
 * the caller as util::Error.
 */
#include "provider/installation/resolution.hpp"

#include "provider/installation/discovery.hpp"
#include "provider/installation/executable.hpp"
#include "provider/installation/install_spec.hpp"
#include "provider/installation/installers.hpp"
#include "provider/installation/version.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/home_dir.hpp"

namespace zorvane::provider::installation {

namespace fs = std::filesystem;
using vocabulary::InstallPolicy;

namespace {

// The lock file's name for a version: every character but ASCII letters, digits and "-._"
// becomes "_".
std::string lock_name(const std::optional<std::string>& version) {
  // No version gives "latest.lock"; "1.0+rc" becomes "1.0_rc.lock", so it shares a lock file with
  // "1.0_rc".
  std::string name = version.value_or("latest");
  for (char& c : name) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!kept) c = '_';
  }
  return name + ".lock";
}

// Held from its creation until the resolution returns; serialises installations of one kind
// and version across processes.
util::FileLock acquire_installation_lock(const fs::path& providers, const InstallSpec& spec,
                                         const std::optional<std::string>& version, int terminal_output) {
  // The locks folder has to exist before the lock file can be opened inside it.
  const fs::path locks = providers / "locks";
  try {
    util::create_dir_all(locks);
  } catch (const util::IoError& error) {
    throw util::Error("failed to create " + locks.string() + ": " + error.what());
  }
  const fs::path path = locks / lock_name(version);
  std::optional<util::FileLock> lock;
  try {
    lock.emplace(util::FileLock::open(path));
  } catch (const util::IoError& error) {
    throw util::Error("failed to open installation lock " + path.string() + ": " + error.what());
  }
  try {
    // The callback only prints the waiting note, and a failed write is ignored, so the lock is
    // still awaited and taken.
    lock->lock_or_wait([&] {
      try {
        util::write_all(terminal_output, "Waiting for another installation of " + spec.name +
                                             InstallSpec::version_suffix(version) + " to finish\u2026\n");
      } catch (const util::IoError&) {
        // Only a note; waiting works without it.
      }
    });
  } catch (const util::IoError& error) {
    throw util::Error("failed to lock " + path.string() + ": " + error.what());
  }
  // Moving the lock out keeps it held by the caller's variable rather than released here.
  return std::move(*lock);
}

// One resolution's state, so the probe and the spec are built once and reused across every
// discovery and check.
class Resolution {
 public:
  Resolution(const std::string& kind, const std::optional<std::string>& version, const ResolveOptions& options)
      : spec_(install_spec(kind)),
        version_(version),
        options_(options),
        probe_(options.version_limit, options.probe_sandbox) {}

  ResolvedProviderBinary explicit_program(const fs::path& program) {
    const fs::path canonical = canonical_executable(program);
    return checked(canonical, ResolutionSource::Explicit);
  }

  // A discovered program is only accepted after `checked`, so a pin mismatch counts as not found.
  ResolvedProviderBinary managed(InstallPolicy policy) {
    const fs::path providers = util::zorvane_home_dir() / "providers" / spec_.name;
    if (auto found = discover(spec_, version_, providers, probe_)) {
      // With Never, the discovered program's version error is passed to the user instead of being
      // swallowed.
      if (policy == InstallPolicy::Never) return finish(*found, ResolutionSource::Discovered);
      try {
        return finish(*found, ResolutionSource::Discovered);
      } catch (const util::Error&) {
        // Unsuitable: an installation may bring a suitable one.
      }
    } else if (policy == InstallPolicy::Never) {
      throw util::Error(missing_error());
    }

    // Held until `managed` returns, through the installer and the final discovery.
    const util::FileLock lock = acquire_installation_lock(providers, spec_, version_, options_.terminal_output);
    // Another process may have installed it while this one waited for the lock, so discovery runs
    // again before installing.
    if (auto found = discover(spec_, version_, providers, probe_)) {
      try {
        return finish(*found, ResolutionSource::Discovered);
      } catch (const util::Error&) {
      }
    }
    // Only Prompt asks; any other policy that reaches here installs without a question.
    if (policy == InstallPolicy::Prompt) {
      confirm_install(spec_, version_, options_.terminal_input, options_.terminal_output);
    }
    install(spec_, version_, providers, {options_.terminal_output, options_.installer_limit}, probe_);
    // Only a program found after the installer has run is reported as Installed.
    if (auto found = discover(spec_, version_, providers, probe_)) return finish(*found, ResolutionSource::Installed);
    throw util::Error(spec_.name + " installation completed but no matching binary was found; expected " +
                      spec_.install_hint(version_));
  }

 private:
  ResolvedProviderBinary finish(const fs::path& found, ResolutionSource source) {
    return checked(canonical_executable(found), source);
  }

  // Without a pin, any detected version is accepted and recorded; with one, it must match exactly,
  // so "1.2.3" does not match "v1.2.3" once extraction has dropped the "v".
  ResolvedProviderBinary checked(const fs::path& canonical, ResolutionSource source) {
    const std::string detected = probe_.version_of(canonical);
    if (version_ && detected != *version_) {
      throw util::Error("requested " + spec_.name + " version " + *version_ + ", but " + canonical.string() +
                        " reports " + detected);
    }
    return {spec_.name, canonical, version_, detected, source};
  }

  // Names both ways out: the kind's install command, or the if-missing policy.
  std::string missing_error() const {
    return spec_.name + InstallSpec::version_suffix(version_) + " is not installed; install it with `" +
           spec_.install_hint(version_) + "` or use install='if-missing'";
  }

  InstallSpec spec_;
  std::optional<std::string> version_;
  ResolveOptions options_;
  VersionProbe probe_;
};

}  // namespace

// The version is checked before any folder, lock or process is touched; an explicit program
// bypasses the policy completely.
ResolvedProviderBinary resolve_provider_binary(const std::string& kind, const std::optional<fs::path>& explicit_program,
                                               const std::optional<std::string>& version, InstallPolicy policy,
                                               const ResolveOptions& options) {
  if (version) validate_requested_version(*version);
  Resolution resolution(kind, version, options);
  if (explicit_program) return resolution.explicit_program(*explicit_program);
  return resolution.managed(policy);
}

}  // namespace zorvane::provider::installation
