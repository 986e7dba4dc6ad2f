#pragma once

#include <string>
#include <string_view>
#include <vector>

// Which record a container cgroup belongs to. Engines name a container's cgroup after its ID
// ("<id>", "docker-<id>.scope", "cri-containerd-<id>.scope", "libpod-<id>.scope"), and the
// record carries the same ID.
namespace tarvi {

/// The ID among `ids` that the last element of the directory path `dir` holds with neither a
/// letter nor a digit on either side (the longest such ID); "" when none does.
std::string OwnerOf(std::string_view dir, const std::vector<std::string>& ids);

}  // namespace tarvi
