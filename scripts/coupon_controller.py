

class CouponController(http.Controller):

    @http.route('/api/tamo_auto_order', auth='user', cors="*", csrf=False, methods=['POST'])
    def tamo_auto_order(self, **post):
        secret_key = 'Rb5Tq9Wn'
        ts = str(int(time.time()))
        sn = '1'
        token_text = '2024050#{}#{}#2#2024050'.format(ts, secret_key)
        token = hashlib.md5(token_text.encode('utf-8')).hexdigest()
        headers = {
            'token': token,
            'ts': ts,
            'sn': sn,
        }
        payload = {
            'userid': 2024050,
            'productid': 2,
            'orderno': '2024050',
            'sku': '汉堡三选一',
            'skuid': '汉堡三选一',
            'num': 1,
            'price': 1,
            'indate': datetime.datetime.now().strftime('%Y-%m-%d %H:%M:%S'),
        }
        res = requests.post(MIDDLEWARE_URL + '/tamoautoorder.aspx', json=payload, headers=headers)
        order_url = json.loads(res.text)['url']
        # The entry page answers a URL whose last segment is the order's uuid.
        uuid = order_url.split('/')[-1]
        mutildata = [{
            'id': 0,
            'data': [1],
            'ismutil': 1,
            'couponidx': 0,
        }]
        orderdetail = {
            'storename': TEST_STORE_NAME,
            'storeaddr': TEST_STORE_ADDRESS,
            'storetel': 'QG1298',
            'storecode': 'QG1298',
            'pickupmethod': 2,
            'ordermono': '',
            'booking': '',
        }
        detail_payload = {
            'mutildata': json.dumps(mutildata),
            'orderdetail': json.dumps(orderdetail),
            'uuid': uuid,
        }
        res = requests.post(AUTO_ORDER_URL + '/Core.asmx/TAMO_Auto_UpdateOrderDetail', json=detail_payload)
        detail_res = json.loads(res.text)
        if detail_res['d']['code'] == 0:
            # Give the service time to place the dish before asking for it.
            time.sleep(5)
            res = requests.post(AUTO_ORDER_URL + '/Core.asmx/TAMO_Auto_GetDoneOrder', json={'uuid': uuid})
            json.loads(res.text)
        result = {
            'code': 200,
            'message': 'success',
        }
        return http.Response(json.dumps(result), content_type='application/json')

    @http.route('/api/post_pick_message', auth='user', cors="*", csrf=False, methods=['POST'])
    def post_pick_message(self, **post):
        openid = post['openid']
        # The deployment's one access token (fetching one here would end the one every
        # other process holds).
        access_token = wechat_access_token()
        pick_codes = str(['A1024']).replace("'", '')
        # WeChat shows the keyword fields only: "first" and "remark" are not sent.
        message = {
            'touser': openid,
            'template_id': PICK_TEMPLATE_ID,
            'url': '',
            'data': {
                'keyword1': {'value': '门店名称'},
                'keyword2': {'value': '订单编号'},
                'keyword3': {'value': pick_codes},
                'keyword4': {'value': '取餐方式'},
                'keyword5': {'value': '下单时间'},
            },
        }
        send_url = WECHAT_API_URL + '/cgi-bin/message/template/send?access_token={}'.format(access_token)
        res = requests.post(send_url, data=json.dumps(message), headers={'Content-Type': 'application/json'})
        result = json.loads(res.text)
        # A message sent in the merchant's name is kept on record; a user who does not
        # follow the account cannot be reached this way, which the operator must know.
        create_api_log(log_title='后台发送取餐通知', log_role='微信',
                       log={'touser': openid, 'answer': result})
        if isinstance(result, dict) and result.get('errcode') == NOT_FOLLOWING:
            create_api_log(log_title='not a follower', log_role='微信',
                           log={'openid': openid, 'answer': result})
        return http.Response(json.dumps(result), content_type='application/json')

    @http.route('/api/wechat_jsapi_refund', auth='public', cors="*", csrf=False, methods=['POST'])
    def wechat_jsapi_refund(self, **post):
        env = http.request.env
        token = post['token']
        user = env['tamo.user'].sudo()
        if token:
            user = user.search([('token', '=', token)], limit=1)
        amount = post.get('amount', False)
        transaction_id = post['transaction_id']
        out_trade_no = post['out_trade_no']
        # A refund moves money: only the owner of a paid order may ask for it,
        # with that order's own payment references, for a meal that was never
        # placed, and for no more than what was paid and not yet refunded.
        refusal = False
        refund_fen = 0
        sale_order = env['sale.order'].sudo()
        if not user:
            refusal = '用户未登录'
        else:
            order_id = str(post['id']).strip()
            if order_id.isdigit():
                sale_order = sale_order.search([('id', '=', int(order_id))])
            if sale_order:
                # A second refund, a poll or a payment notice of the order waits here,
                # so the checks below see what they leave behind.
                sale_order.lock_for_update()
            if not sale_order or sale_order.tamo_user_id.id != user.id:
                refusal = '订单不存在'
            elif not sale_order.is_paid:
                refusal = '订单未支付'
            elif out_trade_no != sale_order.name or transaction_id != sale_order.transaction_id:
                refusal = '订单信息不符'
            else:
                left_fen = round(sale_order.amount * 100) - (sale_order.refunded_fen or 0)
                placed = sale_order.line_ids.filtered(
                    lambda line: line.uuid or line.detail_state in ('success', 'fail'))
                if sale_order.state in ('pick', 'done', 'fail') or placed:
                    # What reached the auto-order service is an operator's to refund.
                    refusal = '订单已下单，不能退款'
                elif left_fen <= 0:
                    refusal = '订单已退款' if sale_order.refunded_fen else '退款金额有误'
                elif amount is False:
                    refund_fen = left_fen
                else:
                    # A whole number of fen, at least one and at most what is left.
                    amount_text = str(amount).strip()
                    refund_fen = int(amount_text) if amount_text.isdecimal() else 0
                    if not 0 < refund_fen <= left_fen:
                        refusal = '退款金额有误'
        if refusal:
            result = {
                'code': 400,
                'message': refusal,
            }
            return http.Response(json.dumps(result), content_type='application/json')
        refund_order = env['sale.refund.order'].sudo().create({
            'sale_order_id': sale_order.id,
            'tamo_user_id': user.id,
            'refund_fen': refund_fen,
        })
        value = wx_api_refund(
            out_refund_no=refund_order.name,
            amount=refund_fen,
            transaction_id=transaction_id,
            out_trade_no=out_trade_no,
        )
        # Unless WeChat Pay refused, the money goes back: the order leaves fulfilment
        # (no poll places it afterwards) and its coupons return to their owner.
        if count_refund(sale_order, refund_fen, value):
            sale_order.state = 'cancel'
            for line in sale_order.line_ids:
                if line.detail_state == 'wait':
                    line.coupon_ids.write({'state': 'exchange'})
                    line.detail_state = 'cancel'
        return http.Response(json.dumps(value), content_type='application/json')

    @http.route('/api/tamo_test', auth='user', cors="*", csrf=False, methods=['POST'])
    def tamo_test(self, **post):
        uuid = '5e0d2a7c91b34f6a8c2e47d19b03f6a5'
        res = requests.post(AUTO_ORDER_URL + '/Core.asmx/TAMO_Auto_GetDoneOrder', json={'uuid': uuid})
        done_res = json.loads(res.text)
        if done_res['d']['code'] == 0 and done_res['d']['data']:
            for dish in json.loads(done_res['d']['data']):
                if dish['code'] == 0:
                    # A probe of the result query: the code is read, nothing is kept.
                    dish_result = json.loads(dish['result'])
                    order_number = dish_result.get('orderNumber')  # noqa: F841
