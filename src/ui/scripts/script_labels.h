#pragma once

#include <QString>

#include <map>
#include <string>

namespace zorvan {

// The labels of a script's risk level and review status, shown by every part of the step-5 page.
const std::map<std::string, QString>& script_risk_labels();
const std::map<std::string, QString>& script_review_labels();

} // namespace zorvan
