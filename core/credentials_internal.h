// The platform's secret store behind the credential module: items of this program's own schema, named by target.
#pragma once

#include <optional>
#include <string>
#include <utility>

// Stores the user and password as the target's only item; false when the store is unavailable or refuses.
bool SecretStore_Write(const std::string &target, const std::string &user, const std::string &password);
// Deletes the target's items; false when there were none or the store is unavailable.
bool SecretStore_Delete(const std::string &target);
// The target's user and password; empty when there is none or the store is unavailable.
std::optional<std::pair<std::string, std::string>> SecretStore_Read(const std::string &target);
