/*
 * Holds a fixed list of planning request strings in one function-local static vector, built on the
 * first call and handed out by reference, so every benchmark reads the same entries in the same
 * order.
 */
#pragma once
// The planning requests the planner benchmarks time: named datasets, descriptions, semantic
// scoring, an empty request and two long ones.

#include <string>
#include <vector>

namespace tessaro::bench {

// Being inline, every translation unit that includes this header shares one definition and
// therefore one list.
inline const std::vector<std::string>& planner_requests() {
  // The initializer runs once, on first use, and C++ makes that first initialization thread-safe;
  // the empty string entry is kept as a request of its own.
  static const std::vector<std::string> requests = {
      // named datasets
      "看ds_sales_daily的销量",
      "vc_sales_weekly_set 的发货收入",
      "vc_sales_weekly_set 只看VC",
      "ds_sales_daily 和 ds_listing 对比",
      "cmp_platform 有哪些可选值",
      "ds_inventory_snapshot 的广告花费",
      "看ds_walmart_orders的销量",
      "custom_report 的数据",
      "ds_sp_targeting 近7天搜索词点击份额",
      // descriptions
      "FBA库存快照",
      "亚马逊VC销售周报的销售额",
      "亚马逊VC销售周报 只看VC",
      "Walmart销售明细 只看walmart",
      "FBA库存快照和月度利润报表",
      "平台权限的允许值",
      "不要用即时综合数据集，看即时综合数据集的销售额",
      // semantic scoring
      "SP广告花费",
      "SP搜索词的点击份额",
      "按关键词和搜索词看SP的ACoS",
      "按广告活动看ACoS",
      "上个月亚马逊的销售额",
      "只看VC的销量",
      "walmart的SP广告花费",
      "按广告活动看库存",
      "销量和库存",
      "品牌 品类",
      "亚马逊",
      "评分和评论数",
      "近7天广告花费",
      "按店铺看利润和销售额",
      "毛利TOP10品牌",
      "退款率怎么样",
      "不用即时综合数据集 近7天广告花费",
      "近30天各站点的可售库存",
      "SB广告曝光量",
      "",
      // long
      "请帮我查询一下亚马逊美国站和英国站在最近三十天内每个店铺的销售额、订单量、广告花费以及"
      "ACOS，并且按照销售额从高到低排序，只看前十名，不要包含已经停售的商品，同时与上一个周期"
      "做环比对比，另外单独列出退款率超过百分之五的店铺",
      "我想看一下2026年第一季度到现在为止各个部门的利润情况，不按平台分，不含在途库存，"
      "同比去年同期的数据也一起给出来，最好能够按月份拆开展示每一个部门每个月的利润和利润率",
  };
  // The returned reference stays valid until program exit, so callers can keep it or iterate it
  // repeatedly without copying.
  return requests;
}

}  // namespace tessaro::bench
