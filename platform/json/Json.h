// Reading server answers: nlohmann's ordered JSON keeps an object's children in
// text order. A stored "settings" object is shared between record copies.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

using JsonNode = nlohmann::ordered_json;
using SharedJsonNode = std::shared_ptr<const JsonNode>;
