// The operator page's files (server/operator/), built into the program.
#pragma once

#include <string_view>

namespace vornet::server {

// The text of the file `name` ("page.html", "login.html", "operator.css", "operator.js");
// empty for any other name.
std::string_view operatorAsset(std::string_view name);

}  // namespace vornet::server
