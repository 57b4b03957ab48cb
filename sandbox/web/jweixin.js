/* A stand-in of WeChat's JS-SDK, served by the sandbox.
 *
 * wx.config(...) has its signature checked by the sandbox against the tickets it issued
 * and the page's own address; wx.ready / wx.error then run as in WeChat.
 * Outside WeChat there is no WeixinJSBridge: this one shows a small payment sheet and,
 * when the user confirms, completes the payment through the sandbox's /sandbox/pay,
 * answering err_msg "get_brand_wcpay_request:ok", ":cancel" or ":fail".
 */
(function () {
  "use strict";
  var base = new URL(document.currentScript.src).origin;
  var outcome = null; // {ok: true} or {errMsg: ...} once wx.config has been checked
  var readyQueue = [];
  var errorQueue = [];

  function post(path, body) {
    // text/plain keeps the cross-origin call simple (no preflight); the body is JSON.
    return fetch(base + path, {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify(body),
    }).then(function (response) {
      return response.json().then(function (json) {
        return { status: response.status, body: json };
      });
    });
  }

  function settle(result) {
    outcome = result;
    var queue = result.ok ? readyQueue : errorQueue;
    readyQueue = [];
    errorQueue = [];
    queue.forEach(function (fn) {
      fn(result.ok ? undefined : { errMsg: result.errMsg });
    });
  }

  window.wx = {
    config: function (options) {
      outcome = null;
      post("/sandbox/jssdk_config", {
        appId: options.appId,
        timestamp: options.timestamp,
        nonceStr: options.nonceStr,
        signature: options.signature,
        url: location.href.split("#")[0],
      }).then(function (answer) {
        if (answer.status === 200) settle({ ok: true });
        else settle({ ok: false, errMsg: answer.body.errMsg || "config:fail" });
      }, function () {
        settle({ ok: false, errMsg: "config:fail" });
      });
    },
    ready: function (fn) {
      if (outcome && outcome.ok) fn();
      else readyQueue.push(fn);
    },
    error: function (fn) {
      if (outcome && !outcome.ok) fn({ errMsg: outcome.errMsg });
      else errorQueue.push(fn);
    },
  };

  if (window.WeixinJSBridge) return; // inside WeChat: the real bridge stays

  function sheet(onConfirm, onCancel) {
    var box = document.createElement("div");
    box.id = "sandbox-pay-sheet";
    box.setAttribute("role", "dialog");
    box.style.cssText = "position:fixed;inset:0;background:rgba(0,0,0,.45);z-index:9999;" +
      "display:flex;align-items:flex-end;justify-content:center;font-family:sans-serif";
    box.innerHTML =
      '<div style="background:#fff;width:100%;max-width:480px;border-radius:12px 12px 0 0;' +
      'padding:20px 20px 28px;text-align:center">' +
      '<div style="font-size:16px;margin-bottom:6px">微信支付</div>' +
      '<div style="color:#888;font-size:12px;margin-bottom:20px">沙盒：不会真实扣款</div>' +
      '<button type="button" data-act="pay" style="width:100%;padding:12px;border:0;' +
      'border-radius:8px;background:#07c160;color:#fff;font-size:17px">确认支付</button>' +
      '<button type="button" data-act="cancel" style="width:100%;padding:12px;border:0;' +
      'background:none;color:#576b95;font-size:15px;margin-top:8px">取消</button></div>';
    box.addEventListener("click", function (event) {
      var act = event.target.getAttribute && event.target.getAttribute("data-act");
      if (!act) return;
      box.remove();
      if (act === "pay") onConfirm();
      else onCancel();
    });
    document.body.appendChild(box);
  }

  window.WeixinJSBridge = {
    invoke: function (name, params, callback) {
      var prefix = name === "getBrandWCPayRequest" ? "get_brand_wcpay_request" : name;
      if (name !== "getBrandWCPayRequest") {
        callback({ err_msg: prefix + ":fail" });
        return;
      }
      sheet(function () {
        post("/sandbox/pay", params).then(function (answer) {
          // Paid is paid, whether or not the merchant has heard of it yet (WeChat Pay
          // sends the notification again); a refused or closed order is a failure.
          var ok = Boolean(answer.body.transaction_id) && answer.status !== 400 &&
            answer.status !== 409;
          callback(ok ? { err_msg: prefix + ":ok" }
            : { err_msg: prefix + ":fail", err_desc: answer.body.error || "" });
        }, function () {
          callback({ err_msg: prefix + ":fail", err_desc: "network" });
        });
      }, function () {
        callback({ err_msg: prefix + ":cancel" });
      });
    },
  };
  document.dispatchEvent(new Event("WeixinJSBridgeReady"));
})();
