// The customer's page: log in, choose a city and a store, fill a cart from the menu, apply
// coupons, order, pay, and follow the order until its pick-up codes show.

import { accepted, NetworkFailure, postForm, postJson, Refusal } from "./api.js";
import { forgetLogin, goToLogin, logIn, payOrder } from "./wechat.js";

const config = window.SORVANE_PAGE;
const POLL_PAUSE_MS = 1500;
const POLL_TRIES = 60;

// The page's whole state: one object, changed by the actions below.
const state = {
  token: null,
  userName: "",
  remarks: null,         // the remark suggestions of the back office, asked once
  city: null,            // {cityNameZh, gbCityCode, lat, lng}
  position: null,        // {lat, lng} once "near me" was asked
  store: null,
  menu: [],              // categories as the server sends them
  products: new Map(),   // product_id -> product (components included)
  cart: new Map(),       // product_id -> units
  coupons: [],           // the user's unused coupons
  applied: new Set(),    // coupon ids applied to the cart
  pending: null,         // {orderId, key, paid}: the order made for this cart, not yet paid
  paying: false,
  history: [],
};

// --- small DOM helpers --------------------------------------------------------------

function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === false || value == null) continue;
    if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "class") node.className = value;
    else node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children.flat()) {
    if (child == null || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

const $ = (id) => document.getElementById(id);
const yuan = (fen) => `¥${(fen / 100).toFixed(2)}`;
const fenOf = (price) => Math.round(Number(price) * 100);

function show(title, ...nodes) {
  $("title").textContent = title;
  $("view").replaceChildren(...nodes.flat().filter((node) => node != null));
  $("back").hidden = state.history.length <= 1;
  window.scrollTo(0, 0);
}

function go(screen) {
  clearNotice();
  state.history.push(screen);
  return screen();
}

function back() {
  state.history.pop();
  const previous = state.history.pop();
  if (previous) go(previous);
}

function tell(message, { info = false, retry = null } = {}) {
  const notice = $("notice");
  notice.className = info ? "notice info" : "notice";
  const again = retry ? [h("button", { type: "button", onclick: retry }, "重试")] : [];
  notice.replaceChildren(h("span", {}, message), ...again);
  notice.hidden = false;
}

function clearNotice() {
  $("notice").hidden = true;
}

// Runs `work` with the spinner over the page; a refusal or a network failure is told in
// the page's words (with a retry button for a network failure).
async function busy(work, retry = null) {
  clearNotice();
  $("busy").hidden = false;
  try {
    return await work();
  } catch (error) {
    if (error instanceof Refusal || error instanceof NetworkFailure) {
      if (error instanceof Refusal && error.answer && error.answer.message === "用户未登录") {
        forgetLogin();
        tell(error.message, { retry: goToLogin });
      } else {
        tell(error.message, { retry: error instanceof NetworkFailure ? retry : null });
      }
      return undefined;
    }
    console.error(error);
    tell("出错了，请稍后再试");
    return undefined;
  } finally {
    $("busy").hidden = true;
  }
}

// --- cities -------------------------------------------------------------------------

async function cityScreen() {
  const groups = await busy(async () => {
    const answer = accepted(await postForm("post_tamo_getcity"));
    return (answer.data && answer.data.data) || [];
  }, () => go(cityScreen));
  if (!groups) return;
  // A city the middleware knows by its English name only cannot be searched by name.
  const named = groups.map((g) => ({ ...g, cities: g.cities.filter((c) => c.cityNameZh) }))
    .filter((g) => g.cities.length);
  const letters = h("nav", { class: "letters" },
                    named.map((g) => h("a", { href: `#letter-${g.letter}` }, g.letter)));
  const lists = named.map((group) => h("div", { class: "card city-list", id: `letter-${group.letter}` },
    h("div", { class: "muted" }, group.letter),
    group.cities.map((city) => h("button", { type: "button", class: "plain",
                                             onclick: () => chooseCity(city) }, city.cityNameZh))));
  show("选择城市",
       state.userName ? h("p", { class: "muted", id: "greeting" }, `你好，${state.userName}`) : null,
       h("button", { type: "button", class: "primary", id: "near-me", onclick: nearMe }, "定位附近门店"),
       h("div", { class: "section-title" }, "按字母选择城市"), letters, ...lists);
}

function currentPosition() {
  return new Promise((resolve, reject) => {
    if (!navigator.geolocation) {
      reject(new Refusal({ message: "无法获取位置，请手动选择城市" }));
      return;
    }
    navigator.geolocation.getCurrentPosition(
      (found) => resolve({ lat: found.coords.latitude.toFixed(6), lng: found.coords.longitude.toFixed(6) }),
      () => reject(new Refusal({ message: "无法获取位置，请手动选择城市" })),
      { timeout: 10000, maximumAge: 60000 });
  });
}

async function nearMe() {
  const found = await busy(async () => {
    const position = await currentPosition();
    const answer = accepted(await postForm("post_city_name", position));
    const name = (answer.data && answer.data.city) || "";
    const cities = accepted(await postForm("post_tamo_getcity"));
    const all = ((cities.data && cities.data.data) || []).flatMap((group) => group.cities);
    const city = all.find((entry) => entry.cityNameZh && name.includes(entry.cityNameZh));
    const stores = accepted(await postForm("post_tamo_store_lbs",
                                           { user_lat: position.lat, user_lng: position.lng }));
    return { position, city, stores: stores.data || [] };
  }, nearMe);
  if (!found) return;
  state.position = found.position;
  state.city = found.city || null;
  go(() => storeScreen(found.stores, found.city ? found.city.cityNameZh : "附近"));
}

function chooseCity(city) {
  state.city = city;
  go(() => storeScreen(null, city.cityNameZh));
}

// --- stores -------------------------------------------------------------------------

function where() {
  if (state.position) return { user_lat: state.position.lat, user_lng: state.position.lng };
  return { user_lat: state.city.lat, user_lng: state.city.lng };
}

async function searchStores(keyword) {
  const answer = accepted(await postForm("post_tamo_store", {
    cityname: state.city.cityNameZh, gbcitycode: state.city.gbCityCode, keyword, ...where(),
  }));
  return answer.data || [];
}

function storeCard(store) {
  const open = store.boolOpenTime === true;
  return h("button", { type: "button", class: "card store", onclick: () => chooseStore(store) },
    h("div", { class: "row" }, h("h3", { class: "grow" }, store.storename),
      h("span", { class: `badge ${open ? "open" : "closed"}` }, open ? "营业中" : "休息中")),
    h("div", { class: "muted" }, store.address),
    h("div", { class: "row muted" },
      h("span", { class: "grow" }, `营业时间 ${store.starttime}-${store.endtime}`),
      h("span", {}, `${Number(store.distance).toFixed(2)} km`)));
}

function storeScreen(stores, label) {
  const list = h("div", { id: "stores" });
  const fill = (found) => list.replaceChildren(
    ...(found.length ? found.map(storeCard) : [h("p", { class: "muted" }, "没有找到门店")]));
  const input = h("input", { class: "field grow", id: "keyword", type: "search",
                             placeholder: "输入门店名称或地址关键字", enterkeyhint: "search" });
  const search = async () => {
    if (!state.city) {
      tell("请先选择城市");
      return;
    }
    const found = await busy(() => searchStores(input.value.trim()), search);
    if (found) fill(found);
  };
  input.addEventListener("keydown", (event) => { if (event.key === "Enter") search(); });
  show(`${label}的门店`,
       h("div", { class: "row" }, input,
         h("button", { type: "button", class: "plain", id: "search", onclick: search }, "搜索")),
       h("div", { class: "section-title" }, "门店"), list);
  if (stores) fill(stores);
  else search();
}

// --- menu and cart ------------------------------------------------------------------

async function chooseStore(store) {
  if (store.boolOpenTime !== true) {
    tell(`${store.storename}休息中，请选择营业中的门店`);
    return;
  }
  const menu = await busy(async () => {
    const answer = accepted(await postForm("post_menu_list",
                                           { date: config.today, storecode: store.storecode }));
    return answer.data || [];
  }, () => chooseStore(store));
  if (!menu) return;
  if (state.store && state.store.storecode !== store.storecode) emptyCart();
  state.store = store;
  state.menu = menu;
  state.products = new Map();
  for (const category of menu) {
    for (const product of category.children) {
      state.products.set(product.product_id, product);
      for (const part of product.grandchild || []) state.products.set(part.product_id, part);
    }
  }
  go(menuScreen);
}

function emptyCart() {
  state.cart.clear();
  state.applied.clear();
  state.pending = null;
}

function units(productId) {
  return state.cart.get(productId) || 0;
}

function setUnits(productId, count) {
  if (count > 0) state.cart.set(productId, count);
  else state.cart.delete(productId);
  // A coupon stays applied only while its product has a unit for it.
  for (const coupon of state.coupons) {
    if (state.applied.has(coupon.coupon_id) && appliedTo(coupon.product_id) > units(coupon.product_id)) {
      state.applied.delete(coupon.coupon_id);
    }
  }
  state.pending = null; // another cart is another order
}

function appliedTo(productId) {
  return state.coupons.filter((c) => c.product_id === productId && state.applied.has(c.coupon_id)).length;
}

// What the cart costs in fen: units beyond the applied coupons, at the menu's price.
function cartFen() {
  let total = 0;
  for (const [productId, count] of state.cart) {
    const product = state.products.get(productId);
    total += Math.max(count - appliedTo(productId), 0) * fenOf(product.unit_price);
  }
  return total;
}

function cartUnits() {
  return [...state.cart.values()].reduce((sum, count) => sum + count, 0);
}

function stepper(productId, redraw) {
  const count = units(productId);
  return h("div", { class: "stepper" },
    count ? h("button", { type: "button", "aria-label": "减少",
                          onclick: () => { setUnits(productId, count - 1); redraw(); } }, "−") : null,
    count ? h("span", { class: "count" }, count) : null,
    h("button", { type: "button", class: "add", "aria-label": "加入购物车", "data-product": productId,
                  onclick: () => { setUnits(productId, count + 1); redraw(); } }, "+"));
}

function productRow(product, redraw) {
  return h("div", { class: "product" },
    h("img", { src: product.image || "", alt: "", loading: "lazy" }),
    h("div", { class: "grow" },
      h("h4", {}, product.name),
      product.remark ? h("div", { class: "muted" }, product.remark) : null,
      h("div", { class: "row" }, h("span", { class: "price grow" }, yuan(fenOf(product.unit_price))),
        stepper(product.product_id, redraw))));
}

function cartBar() {
  const count = cartUnits();
  return h("div", { class: "cartbar" },
    h("span", { class: "grow", id: "cart-summary" },
      count ? `已选 ${count} 件 · ${yuan(cartFen())}` : "购物车是空的"),
    h("button", { type: "button", class: "primary", id: "checkout", disabled: !count,
                  onclick: () => go(cartScreen) }, "去结算"));
}

function menuScreen() {
  let current = 0;
  const draw = () => {
    const categories = h("nav", { class: "categories" }, state.menu.map((category, index) =>
      h("button", { type: "button", class: index === current ? "current" : "",
                    onclick: () => { current = index; draw(); } }, category.name)));
    const category = state.menu[current];
    const products = h("div", { class: "products" },
      category ? category.children.map((product) => h("div", { class: "card" },
        productRow(product, draw),
        product.grandchild ? h("div", { class: "components" },
          h("div", { class: "muted" }, "套餐内容，也可单点"),
          product.grandchild.map((part) => productRow(part, draw))) : null))
        : h("p", { class: "muted" }, "今日暂无可售商品"));
    show(state.store.storename, h("div", { class: "menu" }, categories, products), cartBar());
  };
  draw();
}

// --- coupons --------------------------------------------------------------------------

async function loadCoupons() {
  const answer = accepted(await postForm("post_search_user_coupon", { token: state.token }));
  state.coupons = answer.data || [];
  const known = new Set(state.coupons.map((c) => c.coupon_id));
  for (const id of [...state.applied]) if (!known.has(id)) state.applied.delete(id);
}

async function exchange(code, redraw) {
  if (!code) {
    tell("请输入兑换码");
    return;
  }
  const done = await busy(async () => {
    // Not sent twice: a second try of a code that went through reads as "already used".
    accepted(await postForm("post_exchange_coupon", { token: state.token, code }, { retry: false }));
    await loadCoupons();
    return true;
  });
  if (done) {
    redraw();
    tell("兑换成功，兑换券已放入你的券包", { info: true });
  }
}

function toggleCoupon(coupon) {
  if (state.applied.has(coupon.coupon_id)) {
    state.applied.delete(coupon.coupon_id);
  } else {
    // Using a coupon puts its product in the cart when there is no unit left for it.
    if (appliedTo(coupon.product_id) >= units(coupon.product_id)) {
      setUnits(coupon.product_id, units(coupon.product_id) + 1);
    }
    state.applied.add(coupon.coupon_id);
  }
  state.pending = null;
}

function couponCard(redraw) {
  const input = h("input", { class: "field grow", id: "coupon-code", placeholder: "输入兑换码",
                             autocomplete: "off" });
  const rows = state.coupons.map((coupon) => {
    const onMenu = state.products.has(coupon.product_id);
    const used = state.applied.has(coupon.coupon_id);
    return h("div", { class: "coupon" },
      h("div", { class: "grow" }, h("div", {}, coupon.product_name || coupon.name),
        h("div", { class: "muted" }, [coupon.code, coupon.end_date ? `有效期至 ${coupon.end_date}` : ""]
          .filter(Boolean).join(" · "))),
      h("button", { type: "button", class: "plain", "data-coupon": coupon.coupon_id, disabled: !onMenu,
                    onclick: () => { toggleCoupon(coupon); redraw(); } },
        onMenu ? (used ? "取消使用" : "使用") : "本店不可用"));
  });
  return h("div", { class: "card" },
    h("div", { class: "row" }, input,
      h("button", { type: "button", class: "plain", id: "exchange",
                    onclick: () => exchange(input.value.trim(), redraw) }, "兑换")),
    rows.length ? rows : h("p", { class: "muted" }, "暂无可用兑换券"));
}

// --- checkout, order and payment ------------------------------------------------------------

function orderItems() {
  return [...state.cart].map(([productId, count]) => {
    const product = state.products.get(productId);
    const coupons = state.coupons.filter((c) => c.product_id === productId && state.applied.has(c.coupon_id))
      .map((c) => c.coupon_id);
    return { product_id: productId, num: count, coupon_id: coupons, unit_price: product.unit_price };
  });
}

async function cartScreen() {
  await busy(async () => {
    if (state.remarks === null) {
      // Suggestions only: without them the remark is typed.
      const answer = await postForm("post_keyword_config", { type: "order_remark" }).catch(() => null);
      state.remarks = (answer && Array.isArray(answer.data)) ? answer.data.filter(Boolean) : [];
    }
    if (!state.coupons.length) await loadCoupons();
  }, () => { state.history.pop(); go(cartScreen); });
  const saved = { phone: localStorage.getItem("sorvane.phone") || "", type: "2", remark: "" };
  const draw = () => {
    const lines = [...state.cart].map(([productId, count]) => {
      const product = state.products.get(productId);
      const free = Math.min(appliedTo(productId), count);
      return h("div", { class: "row coupon" },
        h("div", { class: "grow" }, product.name,
          free ? h("div", { class: "muted" }, `兑换券抵扣 ${free} 件`) : null),
        h("span", { class: "price" }, yuan((count - free) * fenOf(product.unit_price))),
        stepper(productId, draw));
    });
    const phone = h("input", { class: "field", id: "phone", type: "tel", inputmode: "numeric",
                               maxlength: "11", placeholder: "取餐手机号", value: saved.phone,
                               oninput: (e) => { saved.phone = e.target.value.trim(); } });
    const kind = (value, label) => h("label", {},
      h("input", { type: "radio", name: "kind", value, checked: saved.type === value,
                   onchange: () => { saved.type = value; } }), label);
    const remark = h("input", { class: "field", id: "remark", placeholder: "备注（选填）", value: saved.remark,
                                maxlength: "50", oninput: (e) => { saved.remark = e.target.value; } });
    const suggestions = h("div", { class: "chips" }, (state.remarks || []).map((text) =>
      h("button", { type: "button", class: "plain", onclick: () => {
        saved.remark = saved.remark ? `${saved.remark}，${text}` : text;
        remark.value = saved.remark;
      } }, text)));
    const fen = cartFen();
    const pay = h("button", { type: "button", class: "primary", id: "pay", disabled: state.paying || !state.cart.size,
                              onclick: () => placeAndPay(saved, pay) }, fen ? `支付 ${yuan(fen)}` : "兑换下单");
    show("确认订单",
      h("div", { class: "card" }, h("div", { class: "muted" }, state.store.storename),
        lines.length ? lines : h("p", { class: "muted" }, "购物车是空的")),
      h("div", { class: "section-title" }, "兑换券"), couponCard(draw),
      h("div", { class: "section-title" }, "取餐信息"),
      h("div", { class: "card" }, phone, h("div", { class: "kinds", style: "margin-top:8px" },
        kind("2", "堂食"), kind("1", "外带")), h("div", { style: "margin-top:8px" }, remark),
        suggestions),
      h("div", { class: "card row" }, h("span", { class: "grow" }, "应付"),
        h("span", { class: "price total", id: "total" }, yuan(fen))),
      pay);
  };
  draw();
}

// The order for this cart, made once: a retry after a cancelled or failed payment pays
// the same order again instead of making another one.
async function orderForCart(form) {
  const key = JSON.stringify([orderItems(), form.phone, form.type, form.remark]);
  if (state.pending && state.pending.key === key) return state.pending;
  const store = state.store;
  const city = state.city || { cityNameZh: "", gbCityCode: "" };
  const body = {
    token: state.token, phone: form.phone, type: form.type, remark: form.remark,
    store_name: store.storename, store_code: store.storecode, store_address: store.address,
    store_phone: store.phone || "", city_name: city.cityNameZh, city_code: city.gbCityCode,
    data: orderItems(),
  };
  const paid = cartFen() > 0;
  // Never sent twice by the page itself: a lost answer must not make a second order.
  const answer = accepted(await postJson(paid ? "create_sale_order" : "post_coupon_sale_order", body,
                                         { retry: false }));
  state.pending = { orderId: answer.order_id, key, paid };
  return state.pending;
}

async function placeAndPay(form, button) {
  if (state.paying) return; // a double tap pays once
  if (!/^1\d{10}$/.test(form.phone)) {
    tell("请输入 11 位手机号");
    return;
  }
  localStorage.setItem("sorvane.phone", form.phone);
  state.paying = true;
  button.disabled = true;
  try {
    const outcome = await busy(async () => {
      let order;
      try {
        order = await orderForCart(form);
      } catch (error) {
        if (!(error instanceof NetworkFailure)) throw error;
        // The order may have been made: never made twice, it is found in the order list.
        throw new Refusal({ message: "网络异常，订单可能已提交，请在“我的订单”中查看并支付" });
      }
      if (!order.paid) return { order, paid: "ok" };
      const names = [...state.cart.keys()].map((id) => state.products.get(id).name);
      return { order, paid: await payOrder(state.token, order.orderId, names.join("、").slice(0, 120)) };
    }, () => placeAndPay(form, button));
    if (!outcome) return;
    if (outcome.paid === "cancel") {
      tell("支付已取消，订单已保留，可再次支付", { info: true });
      return;
    }
    emptyCart();
    state.coupons = [];
    await followPaidOrder(outcome.order.orderId, outcome.order.paid);
  } finally {
    state.paying = false;
    button.disabled = false;
  }
}

async function followPaidOrder(orderId, paidByWeChat) {
  if (paidByWeChat) {
    // The payment is recorded by WeChat Pay's notification; this places the order (a poll
    // places it too when this answer is lost).
    await busy(() => postForm("post_change_sale_order_state", { order_id: orderId }));
  }
  state.history = [];
  go(() => progressScreen(orderId));
}

// An order kept unpaid (a payment cancelled, a page closed): paid from its details.
async function payKeptOrder(order, button) {
  if (state.paying) return;
  state.paying = true;
  button.disabled = true;
  try {
    const names = order.detail.map((line) => line.product_name);
    const paid = await busy(() => payOrder(state.token, order.order_id, names.join("、").slice(0, 120)));
    if (paid === "cancel") tell("支付已取消，可再次支付", { info: true });
    if (paid === "ok") await followPaidOrder(order.order_id, true);
  } finally {
    state.paying = false;
    button.disabled = false;
  }
}

// --- following an order ---------------------------------------------------------------

const STATES = {
  draft: "待支付", paid: "已支付，正在下单", pick: "正在备餐", done: "可以取餐了",
  fail: "下单失败", cancel: "已取消", refund: "已退款",
};

function codesOf(lines) {
  return h("div", { class: "codes", id: "pick-codes" }, lines.filter((line) => line.pick_code).map((line) =>
    h("div", { class: "code" }, h("div", { class: "muted" }, line.product_name),
      h("strong", {}, line.pick_code))));
}

async function progressScreen(orderId) {
  const status = h("div", { class: "state" }, h("div", { class: "spinner" }), h("div", {}, "正在下单…"));
  const body = h("div", {});
  show("订单进度", status, body);
  for (let attempt = 0; attempt < POLL_TRIES; attempt += 1) {
    let answer;
    try {
      answer = accepted(await postForm("post_pay_result", { token: state.token, order_id: orderId }));
    } catch (error) {
      if (!(error instanceof NetworkFailure)) throw error;
      tell(error.message, { retry: () => go(() => progressScreen(orderId)) });
      return;
    }
    const reply = answer.data || {};
    const lines = reply.data || [];
    if (!document.body.contains(status)) return; // the person left this screen
    if (reply.state === "done") {
      status.replaceChildren(h("div", { class: "total", id: "order-state" }, STATES.done),
                             h("div", { class: "muted" }, "请凭取餐码到店取餐"));
      body.replaceChildren(codesOf(lines));
      return;
    }
    if (reply.state === "fail" || reply.state === "cancel") {
      const reasons = lines.map((line) => line.show_remark).filter(Boolean);
      status.replaceChildren(h("div", { class: "total", id: "order-state" }, STATES[reply.state]),
                             h("div", { class: "muted" }, reasons[0] || "款项将原路退回"));
      return;
    }
    status.lastChild.textContent = STATES[reply.state] || "正在处理…";
    await new Promise((resolve) => setTimeout(resolve, POLL_PAUSE_MS));
  }
  tell("出餐较慢，请稍后在“我的订单”中查看取餐码", { info: true });
}

async function ordersScreen() {
  const orders = await busy(async () => accepted(await postForm("post_sale_order_list",
                                                                { token: state.token })).data || [],
                            () => go(ordersScreen));
  if (!orders) return;
  show("我的订单", orders.length ? orders.map((order) =>
    h("button", { type: "button", class: "card store", onclick: () => go(() => orderScreen(order.order_id)) },
      h("div", { class: "row" }, h("h3", { class: "grow" }, order.store_name),
        h("span", { class: "badge open" }, STATES[order.state] || order.state)),
      h("div", { class: "muted" }, `${order.product_name} 等 ${order.quantity} 件 · ${yuan(fenOf(order.amount))}`),
      h("div", { class: "muted" }, order.create_date)))
    : [h("p", { class: "muted" }, "还没有订单")]);
}

function payButton(order) {
  const button = h("button", { type: "button", class: "primary", id: "pay-kept",
                               onclick: () => payKeptOrder(order, button) },
                   `去支付 ${yuan(fenOf(order.amount))}`);
  return button;
}

async function orderScreen(orderId) {
  const answer = await busy(async () => {
    const reply = await postForm("post_sale_order_list_line", { token: state.token, order_id: orderId });
    // "订单未支付" still carries the order: it is shown, not refused.
    if (!reply.data) accepted(reply);
    return reply;
  }, () => go(() => orderScreen(orderId)));
  if (!answer) return;
  const order = answer.data;
  const lines = order.detail.map((line) => h("div", { class: "row coupon" },
    h("div", { class: "grow" }, line.product_name, line.show_remark ? h("div", { class: "muted" }, line.show_remark) : null),
    h("span", {}, line.pick_code || ""), h("span", { class: "price" }, yuan(fenOf(line.total_price)))));
  show("订单详情",
    h("div", { class: "card" }, h("div", { class: "row" }, h("h3", { class: "grow" }, order.store_name),
      h("span", { class: "badge open" }, STATES[order.state] || order.state)),
    h("div", { class: "muted" }, order.store_address),
    h("div", { class: "muted" }, `订单号 ${order.name} · ${order.create_date}`),
    h("div", { class: "muted" }, `${order.type === "1" ? "外带" : "堂食"} · 手机 ${order.phone}`)),
    h("div", { class: "card" }, lines, h("div", { class: "row", style: "margin-top:8px" },
      h("span", { class: "grow" }, "实付"), h("span", { class: "price" }, yuan(fenOf(order.amount))))),
    order.detail.some((line) => line.pick_code) ? codesOf(order.detail) : null,
    order.state === "draft" && order.amount > 0 ? payButton(order) : null,
    ["paid", "pick"].includes(order.state)
      ? h("button", { type: "button", class: "primary", onclick: () => go(() => progressScreen(orderId)) }, "查看进度")
      : null);
}

// --- start ----------------------------------------------------------------------------

async function start() {
  $("back").addEventListener("click", back);
  $("my-orders").addEventListener("click", () => go(ordersScreen));
  show("在线点餐", h("div", { class: "state" }, h("div", { class: "spinner" }), "正在登录…"));
  const token = await busy(logIn, () => location.reload());
  if (!token) return;
  state.token = token;
  const info = await busy(() => postForm("post_user_info", { token }));
  state.userName = (info && info.code === 200 && info.name) || "";
  $("my-orders").hidden = false;
  go(cityScreen);
}

start();
