/*
 * Converts scenario requests to and from JSON records. from_dict follows keyword-argument rules:
 * unknown keys, a non-text job_id or scenario, and non-object params raise TypeError, and job_id
 * and scenario are both required.
 */
#include "tessaro/seller_sprite/domain/models.h"

#include "tessaro/common/errors.h"

namespace tessaro::host {

// Always writes all five keys, so fields that were absent from a source record are written with
// the values the request held by default.
Json SellerSpriteScenarioRequest::to_dict() const {
  Json record = Json::object();
  record["job_id"] = job_id;
  record["scenario"] = scenario;
  record["site"] = site;
  record["period"] = period;
  record["params"] = params;
  return record;
}

SellerSpriteScenarioRequest SellerSpriteScenarioRequest::from_dict(const Json& record) {
  if (!record.is_object()) {
    throw TypeError("SellerSpriteScenarioRequest() argument must be a mapping");
  }
  SellerSpriteScenarioRequest request;
  bool has_job_id = false;
  bool has_scenario = false;
  // Keys are handled in record order, so the first bad key decides the error. site and period
  // accept any JSON value, including null.
  for (const auto& [key, value] : record.items()) {
    if (key == "job_id") {
      if (!value.is_string()) throw TypeError("SellerSpriteScenarioRequest.job_id must be text");
      request.job_id = value.get<std::string>();
      has_job_id = true;
    } else if (key == "scenario") {
      if (!value.is_string()) throw TypeError("SellerSpriteScenarioRequest.scenario must be text");
      request.scenario = value.get<std::string>();
      has_scenario = true;
    } else if (key == "site") {
      request.site = value;
    } else if (key == "period") {
      request.period = value;
    } else if (key == "params") {
      if (!value.is_object()) throw TypeError("SellerSpriteScenarioRequest.params must be a record");
      request.params = value;
    } else {
      throw TypeError("SellerSpriteScenarioRequest() got an unexpected keyword argument '" + key + "'");
    }
  }
  // Presence is checked only after the loop, so an unknown key or a wrongly typed value is
  // reported before a missing required key.
  if (!has_job_id) throw TypeError("SellerSpriteScenarioRequest() missing required argument: 'job_id'");
  if (!has_scenario) throw TypeError("SellerSpriteScenarioRequest() missing required argument: 'scenario'");
  return request;
}

}  // namespace tessaro::host
