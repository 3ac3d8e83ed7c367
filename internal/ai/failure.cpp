#include "internal/ai/ai.h"

#include <span>
#include <string_view>

namespace varnok::ai {

namespace {

struct explanation {
  const base::Error* cause;
  std::string_view words;
};

// First match wins: a call that ran out of time while its connection broke
// is told as the time-out it was.
const explanation kExplanations[] = {
    {&base::ErrCanceled, "AI 请求已取消"},
    {&base::ErrDeadlineExceeded, "AI 供应商未在限定时间内答复（请求超时）"},
    {&ErrBadAddress, "AI 供应商的接口地址无效（请检查 Base URL，应以 http:// 或 https:// 开头）"},
    {&ErrUnreachable, "无法连接 AI 供应商（请检查接口地址、网络或代理）"},
    {&ErrSecureChannel, "无法与 AI 供应商建立安全连接（证书或 TLS 握手失败）"},
    {&ErrConnectionLost, "与 AI 供应商的连接中断"},
    {&ErrKeyRefused, "AI 供应商拒绝了 API 密钥（请检查密钥是否正确、是否有权使用该模型）"},
    {&ErrNoSuchEndpoint, "AI 供应商没有这个接口或模型（请检查 Base URL 与模型名）"},
    {&ErrRateLimited, "AI 供应商拒绝了请求：请求过于频繁或额度已用完"},
    {&ErrProviderStatus, "AI 供应商返回了错误"},
    {&ErrProviderReported, "AI 供应商在答复中报告了错误"},
};

// Whatever else fails is in the answer itself: cut off, malformed, too large.
constexpr std::string_view kUnusableAnswer = "AI 供应商的答复无法使用";

std::string_view wordsFor(const base::Error& err) {
  for (const auto& e : std::span(kExplanations)) {
    if (err.Is(*e.cause)) return e.words;
  }
  return kUnusableAnswer;
}

}  // namespace

base::Error Explain(const base::Error& err) {
  std::string text(wordsFor(err));
  text += '\n';
  text += err.Message();
  return base::Error(std::move(text), err);
}

}  // namespace varnok::ai
