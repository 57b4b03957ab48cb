

class WxApiController(http.Controller):

    def get_diff_time(self, timestamp1, timestamp2):
        # Whole seconds between the two times, days included.
        return timestamp2 - timestamp1

    def get_jsapi_ticket(self, appid, secret, js_api_timestamp1):
        # The deployment's one access token: a token fetched here would end the one
        # every other process holds.
        try:
            access_token = wechat_access_token()
        except AccessTokenRefused as e:
            return e.answer
        ticket_res = {}
        for refresh in (False, True):
            if refresh:
                try:
                    access_token = wechat_access_token(refresh=True)
                except AccessTokenRefused as e:
                    return e.answer
            ticket_url = WECHAT_API_URL + '/cgi-bin/ticket/getticket?access_token={}&type=jsapi'.format(
                access_token)
            ticket_res = json.loads(requests.get(ticket_url).text)
            if ticket_res.get('errcode') not in STALE_TOKEN_CODES:
                break
        if not ticket_res.get('ticket'):
            return ticket_res
        # The pair is written only once both calls have succeeded.
        config = http.request.env['ir.config_parameter'].sudo()
        config.set_param('jsapi_ticket', ticket_res['ticket'])
        config.set_param('js_api_timestamp1', str(js_api_timestamp1))
        return 'success'

    @http.route('/api/post_wx_config', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_wx_config(self, **post):
        wx_api = http.request.env['api.config'].sudo().get_wxapi()
        appid = wx_api.app_id
        secret = wx_api.secret
        timestamp = int(round(time.time()))
        nonceStr = str(int(round(time.time())))
        # The address the page is really at (after the login redirect it carries the
        # code and state); only one on the configured page's origin and path is signed.
        url = page_url_to_sign(post.get('url'))
        if not url:
            result = {
                'code': 400,
                'message': '页面地址不可签名',
            }
            return http.Response(json.dumps(result), content_type='application/json')
        config = http.request.env['ir.config_parameter'].sudo()
        js_api_timestamp1 = config.get_param('js_api_timestamp1')
        message = 'success'
        jsapi_ticket = False
        refresh = True
        if js_api_timestamp1:
            # A ticket lives 7200 seconds; reuse it up to 7000 to stay clear of the end.
            diff_time = self.get_diff_time(int(js_api_timestamp1), timestamp)
            if diff_time <= 7000:
                jsapi_ticket = config.get_param('jsapi_ticket')
                refresh = False
        if refresh:
            message = self.get_jsapi_ticket(appid, secret, timestamp)
            if message != 'success':
                result = {
                    'data': message,
                    'code': 400,
                    'message': message,
                }
                return http.Response(json.dumps(result), content_type='application/json')
            jsapi_ticket = config.get_param('jsapi_ticket')
        sign_text = 'jsapi_ticket={}&noncestr={}&timestamp={}&url={}'.format(
            jsapi_ticket, nonceStr, timestamp, url)
        signature = hashlib.sha1(sign_text.encode('utf-8')).hexdigest()
        # The page needs only the app id, time stamp, nonce and signature;
        # the app secret never leaves the server.
        result = {
            'data': {
                'appid': appid,
                'timestamp': timestamp,
                'nonceStr': nonceStr,
                'signature': signature,
            },
            'code': 200,
            'message': message,
        }
        return http.Response(json.dumps(result), content_type='application/json')

    @http.route('/api/wechat_jsapi_payment', auth='public', cors="*", csrf=False, methods=['POST'])
    def wechat_jsapi_payment(self, **post):
        data = json.loads(request.httprequest.data)
        token = data['token']
        user = http.request.env['tamo.user'].sudo()
        if isinstance(token, str) and token:
            user = user.search([('token', '=', token)], limit=1)
        openid = user.openid
        description = data.get('description', False)
        if not data['order_id']:
            result = {
                'code': 200,
                'message': '未创建订单',
            }
            return http.Response(json.dumps(result), content_type='application/json')
        sale_order = http.request.env['sale.order'].sudo().search([('id', '=', int(data['order_id']))])
        # Only the owner starts a payment, and only of an order still waiting for one:
        # anyone else would replace the owner's prepay id, or charge a paid order twice.
        refusal = False
        if not user:
            refusal = '用户未登录'
        elif not sale_order or sale_order.tamo_user_id.id != user.id:
            refusal = '订单不存在'
        elif sale_order.state != 'draft' or sale_order.is_paid:
            refusal = '订单不可支付'
        if refusal:
            result = {
                'code': 400,
                'message': refusal,
            }
            return http.Response(json.dumps(result), content_type='application/json')
        # WeChat Pay counts in fen.
        amount = round(sale_order.amount * 100, 2)
        order = sale_order.name
        create_api_log(log_title='微信支付', log_role='前端', log=data)
        value = wx_api_payment(description=description, amount=amount, openid=openid, order=order)
        create_api_log(log_title='微信支付', log_role='微信', log=value)
        if value['code'] == 200:
            sale_order.prepay_id = value['data']['prepay_id']
            value['data']['order_id'] = sale_order.id
        return http.Response(json.dumps(value), content_type='application/json')

    @http.route('/api/post_change_sale_order_state', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_change_sale_order_state(self, **post):
        sale_order = http.request.env['sale.order'].sudo().search([('id', '=', post['order_id'])])
        result = {}
        if sale_order.state == 'draft':
            # The payment notification may be applying the payment right now: wait
            # for the row and answer from what it wrote, not from an older look.
            sale_order.lock_for_update()
            sale_order.invalidate_recordset()
        try:
            if sale_order.state == 'draft':
                if not sale_order.is_paid:
                    # Only WeChat Pay's authenticated notification sets is_paid;
                    # the page's word alone does not place an order.
                    result = {
                        'code': 400,
                        'message': '订单未支付',
                    }
                else:
                    sale_order.state = 'paid'
                    create_tamo_order(sale_order)
                    result = {
                        'code': 200,
                        'state': sale_order.state,
                        'message': 'success',
                    }
        except Exception as e:
            create_api_log(log_title='卡券下单失败', log_role='卡券下单失败', log=e)
            result = {
                'code': 200,
                'state': '',
                'data': [],
            }
        return http.Response(json.dumps(result), content_type='application/json')

    @http.route('/api/wechat_pay_notify', auth='public', cors="*", csrf=False, methods=['POST'])
    def wechat_pay_notify(self, **post):
        result = {
            'code': 'SUCCESS',
            'message': '成功',
        }
        try:
            resource_data = open_notification(request.httprequest)
        except NotificationRefused as e:
            # Not signed by WeChat Pay, too old, or not sealed with our key: nothing in it
            # is applied, and a failure answer makes WeChat Pay send it again.  One that
            # WeChat Pay did sign is kept for the operator (a changed API v3 key, say).
            if e.signed:
                create_api_log(log_title='微信支付回调未通过验证', log_role='微信', log=e.reason)
            refusal = {
                'code': 'FAIL',
                'message': e.message,
            }
            return http.Response(json.dumps(refusal), status=e.status, content_type='application/json')
        create_api_log(log_title='微信支付回调', log_role='微信', log=resource_data)
        sale_order = http.request.env['sale.order'].sudo().search(
            [('name', '=', resource_data['out_trade_no'])])
        if resource_data.get('trade_state') == 'SUCCESS' and sale_order and not sale_order.is_paid:
            # A genuine notice for another merchant, app or amount is not this order's payment:
            # it is kept for the operator and not applied.
            mismatch = payment_mismatch(resource_data, sale_order)
            if mismatch:
                create_api_log(log_title='微信支付回调与订单不符', log_role='微信',
                               log={'order': sale_order.name, 'problem': mismatch})
                return http.Response(json.dumps(result), content_type='application/json')
            # Recorded once and answered at once: WeChat Pay waits five seconds only, so
            # the order is placed after this answer (the page's report, the next poll or
            # reconciliation); one that came too late is refunded.
            apply_payment(sale_order, resource_data.get('transaction_id'),
                          (resource_data.get('amount') or {}).get('total'), place=False)
        return http.Response(json.dumps(result), content_type='application/json')

    @http.route('/api/wechat_refund_notify', auth='public', cors="*", csrf=False, methods=['POST'])
    def wechat_refund_notify(self, **post):
        try:
            resource_data = open_notification(request.httprequest)
        except NotificationRefused as e:
            if e.signed:
                create_api_log(log_title='微信退款回调未通过验证', log_role='微信', log=e.reason)
            refusal = {
                'code': 'FAIL',
                'message': e.message,
            }
            return http.Response(json.dumps(refusal), status=e.status, content_type='application/json')
        create_api_log(log_title='微信退款回调', log_role='微信', log=resource_data)
        refund_order = http.request.env['sale.refund.order'].sudo().search(
            [('name', '=', resource_data['out_refund_no'])])
        if refund_order:
            # Done only when WeChat Pay says the money is back; ABNORMAL and CLOSED
            # stay visible and are asked again.
            settle_refund(refund_order, resource_data.get('refund_status'))
        result = {
            'code': 'SUCCESS',
        }
        return http.Response(json.dumps(result), content_type='application/json')
