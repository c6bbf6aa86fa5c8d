#pragma once
// Field tables of the backend's records. Private to the records library and its tests; the
// fuzz target uses them to write an accepted record back out.
#include "core/records/backend_records.hpp"
#include "core/records/json_record.hpp"

namespace core::backend::wire {

namespace json = core::json;

inline constexpr json::Record work_item{
    json::required<&WorkItem::taskId>("taskId"),
    json::required<&WorkItem::model>("model"),
    json::required<&WorkItem::input>("input"),
    json::required<&WorkItem::inputHash>("inputHash"),
};

// Only written to the backend; the reading direction serves the round-trip checks.
inline constexpr json::Record result_body{
    json::required<&ResultBody::output>("output"),
    json::required<&ResultBody::outputHash>("outputHash"),
    json::required<&ResultBody::execMs>("execMs"),
};

inline constexpr json::Record reject_body{
    json::optional<&RejectBody::reason>("reason"),
};

inline constexpr json::Record me_view{
    json::required<&MeView::walletAddress>("walletAddress"),
    json::optional<&MeView::tier>("tier"),
    json::optional<&MeView::vramGb>("vramGb"),
    json::required<&MeView::points>("points"),
    json::required<&MeView::jobsDone>("jobsDone"),
    json::optional<&MeView::rank>("rank"),
    json::optional<&MeView::lastHeartbeat>("lastHeartbeat"),
};

inline constexpr json::Record leader_row{
    json::required<&LeaderRow::rank>("rank"),
    json::required<&LeaderRow::walletAddress>("walletAddress"),
    json::required<&LeaderRow::points>("points"),
    json::required<&LeaderRow::jobsDone>("jobsDone"),
};

inline constexpr json::Record auth_resp{
    json::required<&AuthResp::session>("session"),
};

}  // namespace core::backend::wire
