#pragma once
// Stands in for the host's tessaro.seller_sprite.domain.models (the SellerSprite job request).

#include "tessaro/common/json.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tessaro::host {

// One SellerSprite collection request, as the host enqueues it. A plain value: copies are
// independent and const use from several threads is safe.
struct SellerSpriteScenarioRequest {
  std::string job_id;
  std::string scenario;
  Json site = nullptr;    // marketplace site code, or null
  Json period = nullptr;  // the period the scenario covers (text, record or null)
  Json params = Json::object();

  // The request as a record: job_id, scenario, site, period, params, in this order.
  [[nodiscard]] Json to_dict() const;

  // Builds a request from the members of a record as `to_dict` writes them. A member that
  // is not one of the five, a missing job_id or scenario, or a member of the wrong kind
  // (job_id and scenario text, params a record) raises TypeError naming it.
  static SellerSpriteScenarioRequest from_dict(const Json& record);

  bool operator==(const SellerSpriteScenarioRequest&) const = default;
};

}  // namespace tessaro::host
