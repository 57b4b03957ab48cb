// WeChat inside the page: the OAuth login redirect, the JS-SDK configuration and the
// payment through WeixinJSBridge, exactly as inside WeChat.  Outside WeChat the sandbox's
// stand-in script plays WeChat's part, and this code does not know the difference.

import { accepted, postForm, postJson, Refusal } from "./api.js";

const config = window.SORVANE_PAGE;
const TOKEN_KEY = "sorvane.token";
const STATE_KEY = "sorvane.oauthState";

// The address WeChat signs and sends the user back to: the page without its `#` part.
export const pageUrl = () => location.href.split("#")[0];

function pageWithoutLogin() {
  const url = new URL(pageUrl());
  url.searchParams.delete("code");
  url.searchParams.delete("state");
  return url.toString();
}

export function goToLogin() {
  const state = crypto.randomUUID().replaceAll("-", "").slice(0, 16);
  sessionStorage.setItem(STATE_KEY, state);
  localStorage.removeItem(TOKEN_KEY);
  const url = new URL(config.oauthUrl);
  url.search = new URLSearchParams({
    appid: config.appId,
    redirect_uri: pageWithoutLogin(),
    response_type: "code",
    scope: config.oauthScope,
    state,
  }).toString();
  location.assign(url.toString() + "#wechat_redirect");
}

// The user's token: the one kept from an earlier visit while the server knows it, else
// the one the login code of WeChat's redirect gives; null means "sent to WeChat's login".
export async function logIn() {
  const kept = localStorage.getItem(TOKEN_KEY);
  if (kept) {
    const answer = await postForm("post_user_token", { token: kept });
    if (answer.data && answer.data.state === true) return kept;
    localStorage.removeItem(TOKEN_KEY);
  }
  const params = new URLSearchParams(location.search);
  const code = params.get("code");
  const expected = sessionStorage.getItem(STATE_KEY);
  if (!code) {
    if (params.has("state") && expected && params.get("state") === expected) {
      throw new Refusal({ message: "你已拒绝授权登录，无法下单" });
    }
    goToLogin();
    return null;
  }
  if (!expected || params.get("state") !== expected) {
    // A code this page did not ask for (an old link, a forged one): ask afresh.
    goToLogin();
    return null;
  }
  // A login code is good once: never sent twice, not even after a network failure.
  const answer = accepted(await postForm("post_user_login", { code }, { retry: false }));
  sessionStorage.removeItem(STATE_KEY);
  localStorage.setItem(TOKEN_KEY, answer.data.token);
  return answer.data.token;
}

export function forgetLogin() {
  localStorage.removeItem(TOKEN_KEY);
}

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = src;
    script.onload = resolve;
    script.onerror = () => reject(new Refusal({ message: "微信组件加载失败，请刷新页面" }));
    document.head.appendChild(script);
  });
}

let configured = null;

// wx.config with the server's signature of this very address; resolves once wx.ready.
export function configureJsSdk() {
  configured ??= (async () => {
    if (!window.wx) await loadScript(config.jssdkUrl);
    const answer = accepted(await postForm("post_wx_config", { url: pageUrl() }));
    const { appid, timestamp, nonceStr, signature } = answer.data;
    await new Promise((resolve, reject) => {
      window.wx.ready(resolve);
      window.wx.error((error) => reject(new Refusal({ message: `微信配置失败（${error.errMsg}）` })));
      window.wx.config({ debug: false, appId: appid, timestamp, nonceStr, signature,
                         jsApiList: ["chooseWXPay"] });
    });
  })();
  configured.catch(() => { configured = null; }); // a later payment tries again
  return configured;
}

function bridge() {
  if (window.WeixinJSBridge) return Promise.resolve(window.WeixinJSBridge);
  return new Promise((resolve) => {
    document.addEventListener("WeixinJSBridgeReady", () => resolve(window.WeixinJSBridge),
                              { once: true });
  });
}

// Pay an order the server has priced: "ok", "cancel", or a Refusal thrown.
export async function payOrder(token, orderId, description) {
  await configureJsSdk();
  const answer = accepted(await postJson("wechat_jsapi_payment",
                                         { token, order_id: orderId, description }));
  const { appId, timeStamp, nonceStr, package: pkg, signType, paySign } = answer.data;
  const jsBridge = await bridge();
  const result = await new Promise((resolve) => {
    jsBridge.invoke("getBrandWCPayRequest",
                    { appId, timeStamp, nonceStr, package: pkg, signType, paySign }, resolve);
  });
  if (result.err_msg === "get_brand_wcpay_request:ok") return "ok";
  if (result.err_msg === "get_brand_wcpay_request:cancel") return "cancel";
  throw new Refusal({ message: "支付未成功，请重试" });
}
