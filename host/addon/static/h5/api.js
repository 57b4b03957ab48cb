// Calls to the host's API: a time-out on each, one retry after a network failure for the
// calls that are safe to send twice, and one place that turns refusals into the page's words.

const TIMEOUT_MS = 15000;
const RETRY_PAUSE_MS = 800;

// The server's refusals, in words a customer understands; anything else is shown as sent.
const WORDS = {
  "用户未登录": "登录已失效，请重新进入页面",
  "兑换券不存在或已兑换": "兑换码不存在或已被使用",
  "兑换失败次数过多，请10分钟后再试": "兑换失败次数过多，请 10 分钟后再试",
  "存在已使用的兑换券": "所选兑换券已被使用，请重新选择",
  "兑换券不可用": "所选兑换券不能用于该商品",
  "商品价格有误": "菜单价格已更新，请刷新菜单后重新下单",
  "商品不存在": "有商品已下架，请重新选择",
  "商品数量有误": "商品数量超出限制",
  "订单不存在": "订单不存在",
  "订单不可支付": "订单已支付或已取消",
  "订单未支付": "订单尚未支付",
  "支付金额有误": "订单金额有误，请重新下单",
  "页面地址不可签名": "页面地址有误，请从公众号菜单重新进入",
  "登录失败，请重新进入": "微信登录失败，请重新进入",
};

export class Refusal extends Error {
  constructor(answer) {
    const said = typeof answer.message === "string" ? answer.message : "";
    super(WORDS[said] || said || "请求未成功，请稍后再试");
    this.answer = answer;
  }
}

export class NetworkFailure extends Error {
  constructor() {
    super("网络异常，请检查网络后重试");
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function sendOnce(path, init) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  try {
    const response = await fetch(path, { ...init, signal: controller.signal });
    if (!response.ok) {
      // The framework's own refusals (400, 413, 500, ...) carry {code, message}.
      const answer = await response.json().catch(() => ({}));
      throw new Refusal({ code: response.status, message: answer.message || "服务暂不可用，请稍后再试" });
    }
    const text = await response.text();
    return text ? JSON.parse(text) : {};
  } catch (error) {
    if (error instanceof Refusal) throw error;
    throw new NetworkFailure();
  } finally {
    clearTimeout(timer);
  }
}

async function send(path, init, retry) {
  try {
    return await sendOnce(path, init);
  } catch (error) {
    if (!(error instanceof NetworkFailure) || !retry) throw error;
    await pause(RETRY_PAUSE_MS);
    return sendOnce(path, init);
  }
}

// A form-field route; `retry: false` for a call that must not reach the server twice.
export function postForm(route, fields = {}, { retry = true } = {}) {
  const body = new URLSearchParams();
  for (const [key, value] of Object.entries(fields)) body.append(key, String(value));
  return send(`/api/${route}`, { method: "POST", body }, retry);
}

export function postJson(route, value, { retry = true } = {}) {
  return send(`/api/${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(value),
  }, retry);
}

// The answer when its code says success; a Refusal carrying the page's words otherwise.
export function accepted(answer) {
  if (answer && answer.code === 400) throw new Refusal(answer);
  return answer;
}
