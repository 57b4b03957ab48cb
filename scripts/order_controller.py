

class OrderController(http.Controller):

    @http.route('/api/post_front_error_log', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_front_error_log(self, **post):
        body = json.loads(request.httprequest.data)
        token = body.get('token')
        user = None
        if isinstance(token, str) and token:
            user = http.request.env['tamo.user'].sudo().search([('token', '=', token)], limit=1)
        if not user:
            data = {
                'code': 400,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        # One entry stays small whatever the page sends: the log must not fill the disk.
        log = body['log'] if isinstance(body['log'], str) else json.dumps(body['log'])
        create_api_log(log_title=str(body['title'])[:200], log_role='前端异常', log=log[:4096])
        data = {
            'code': 200,
            'message': '创建日志成功',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_exchange_coupon', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_exchange_coupon(self, **post):
        create_api_log(log_title='兑换优惠券', log_role='前端', log=dict(post))
        env = http.request.env
        token = post['token']
        code = post['code']
        # A token of nobody would hand the coupon to no owner at all.
        user = env['tamo.user'].sudo().search([('token', '=', token)], limit=1) if token else None
        if not user:
            data = {
                'code': 400,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        # Codes must not be guessable at full speed: after ten refusals in ten minutes the
        # user waits.  The user's row is held so that parallel guesses are counted in turn.
        user.lock_for_update()
        failures = env['tamo.coupon.failure'].sudo()
        since = datetime.datetime.now() - timedelta(minutes=10)
        if failures.search_count([('tamo_user_id', '=', user.id), ('create_date', '>', since)]) >= 10:
            data = {
                'code': 400,
                'message': '兑换失败次数过多，请10分钟后再试',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        coupons = env['tamo.coupon'].sudo().search([('code', '=', code), ('state', '=', 'draft')])
        if coupons:
            # Two users typing the same code at once: only the first one gets it.
            coupons.lock_for_update()
            coupons = coupons.filtered(lambda c: c.state == 'draft')
        if coupons:
            coupons.write({
                'tamo_user_id': user.id,
                'state': 'exchange',
            })
            data = {
                'code': 200,
                'message': '兑换成功',
            }
        else:
            # Only the last ten minutes count: older refusals of this user are dropped.
            failures.search([('tamo_user_id', '=', user.id), ('create_date', '<=', since)]).unlink()
            failures.create({
                'tamo_user_id': user.id,
                'code': str(code)[:64],
            })
            # Changing the held row makes a guess that waited for it start over and count this one.
            user.exchange_refused_at = datetime.datetime.now()
            data = {
                'code': 400,
                'message': '兑换券不存在或已兑换',
            }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_search_user_coupon', auth='public', cors="*", csrf=False, methods=['POST'], readonly=True)
    def post_search_user_coupon(self, **post):
        if 'token' not in post:
            data = {
                'code': 200,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        env = http.request.env
        token = post['token']
        # Tokens are unique: the coupons are found by their owner's token in one query
        # that brings their products along, and the user is looked up on its own only
        # when there are none.
        coupons = env['tamo.coupon'].sudo().search_read([
            ('tamo_user_id.token', '=', token),
            ('state', '=', 'exchange'),
        ], ['name', 'code', 'product_id', 'start_date'], load=None,
            prefetch=['product_id']) if token else []
        if not coupons and not (
                token and env['tamo.user'].sudo().search([('token', '=', token)], limit=1)):
            data = {
                'code': 400,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        # The columns needed are read once for the whole list: the coupons', their
        # products' (fetched with the coupons), and the first component line of each
        # product, which names its multiple product.
        product_ids = list(dict.fromkeys(
            coupon['product_id'] for coupon in coupons if coupon['product_id']))
        products = {product['id']: product for product in env['tamo.product'].sudo().browse(
            product_ids).read(['name', 'image'])}
        # a coupon without a product lists it as an empty product would read
        no_product = {'id': False, 'name': False, 'image': False}
        parent_ids = {}
        for product_line in env['tamo.product.line'].sudo().search_read(
                [('product_id', 'in', product_ids)], ['product_id', 'parent_product_id'],
                load=None):
            parent_ids.setdefault(product_line['product_id'], product_line['parent_product_id'])
        coupon_list = []
        for coupon in coupons:
            product = products.get(coupon['product_id'], no_product)
            parent_product_id = parent_ids.get(product['id'], False)
            # Coupons keep one date only, so the list shows it as both ends; a coupon
            # without one is listed without dates rather than breaking the whole list.
            day = coupon['start_date']
            start_date = end_date = day.isoformat() if day else False
            coupon_list.append({
                'name': coupon['name'],
                'code': coupon['code'],
                'coupon_id': coupon['id'],
                'product_id': product['id'],
                'parent_product_id': parent_product_id,
                'product_name': product['name'],
                'image_url': product['image'],
                'linkid': product['id'],
                'start_date': start_date,
                'end_date': end_date,
            })
        data = {
            'code': 200,
            'data': coupon_list,
            'message': '返回兑换券列表成功',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/create_sale_order', auth='public', cors="*", csrf=False, methods=['POST'])
    def create_sale_order(self, **post):
        body = json.loads(request.httprequest.data)
        create_api_log(log_title='创建订单', log_role='前端', log=body)
        env = http.request.env
        token = body['token']
        user = None
        if isinstance(token, str) and token:
            user = env['tamo.user'].sudo().search([('token', '=', token)], limit=1)
        if not user:
            data = {
                'code': 400,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        user.phone = body['phone']
        sale_order = env['sale.order'].sudo().create({
            'tamo_user_id': user.id,
            'phone': body['phone'],
            'type': str(body['type']),
            'store_name': body['store_name'],
            'store_code': body['store_code'],
            'store_address': body['store_address'],
            'store_phone': body['store_phone'],
            'city_name': body['city_name'],
            'city_code': body['city_code'],
            'remark': body['remark'],
        })
        items = body['data']
        # Every item is checked before any coupon is spent, so a refusal leaves
        # no coupon used up on the cancelled order.  What a unit costs is the
        # product's price: the page's price only shows that its menu is current.
        products = env['tamo.product'].sudo().search([('id', 'in', [
            item['product_id'] for item in items
            if isinstance(item['product_id'], int) and not isinstance(item['product_id'], bool)])])
        products_by_id = {product.id: product for product in products}
        refusal = False
        spent_ids = set()
        units = 0
        item_coupons = []
        for item in items:
            product_id = item['product_id']
            product = products_by_id.get(product_id) if not isinstance(product_id, bool) else None
            if not product:
                refusal = '商品不存在'
                break
            # One line is made per unit: an unbounded count would hold the worker
            # and fill the order with lines nobody can pay for.
            if item['num'] > MAX_ORDER_UNITS:
                refusal = '商品数量有误'
                break
            coupons = env['tamo.coupon'].sudo()
            if item['coupon_id']:
                coupons = env['tamo.coupon'].sudo().search([('id', 'in', item['coupon_id'])])
                if coupons:
                    coupons.lock_for_update()
                if coupons.filtered(lambda c: c.state == 'done') or spent_ids & set(coupons.ids):
                    refusal = '存在已使用的兑换券'
                    break
                # A coupon pays for its own product only, and only for its owner.
                if coupons.filtered(
                        lambda c, product=product: c.state != 'exchange'
                        or c.tamo_user_id.id != user.id or c.product_id.id != product.id):
                    refusal = '兑换券不可用'
                    break
                spent_ids |= set(coupons.ids)
            paid_units = max(item['num'] - len(coupons), 0)
            units += len(coupons) + paid_units
            if units > MAX_ORDER_UNITS:
                refusal = '商品数量有误'
                break
            if paid_units:
                # Compared in whole fen; NaN, infinities and absurd sizes never match.
                price = item.get('unit_price')
                if not (isinstance(price, (int, float)) and not isinstance(price, bool)
                        and -1e9 < price < 1e9 and 0 < product.unit_price < 1e9
                        and round(price * 100) == round(product.unit_price * 100)):
                    refusal = '商品价格有误'
                    break
            item_coupons.append((product, coupons, paid_units))
        if refusal:
            sale_order.write({
                'state': 'cancel',
                'remark': refusal,
            })
            data = {
                'order_id': sale_order.id,
                'code': 400,
                'message': refusal,
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        line_vals = []
        for product, coupons, paid_units in item_coupons:
            coupons.write({'state': 'done'})
            for coupon in coupons:
                line_vals.append({
                    'sale_order_id': sale_order.id,
                    'product_id': product.id,
                    'quantity': 1,
                    'unit_price': 0,
                    'coupon_ids': [(6, 0, [coupon.id])],
                })
            for _ in range(paid_units):
                line_vals.append({
                    'sale_order_id': sale_order.id,
                    'product_id': product.id,
                    'quantity': 1,
                    'unit_price': product.unit_price,
                })
        if line_vals:
            env['sale.order.line'].sudo().create(line_vals)
        data = {
            'order_id': sale_order.id,
            'order_name': sale_order.name,
            'code': 200,
            'message': 'success',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_sale_order_list', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_sale_order_list(self, **post):
        env = http.request.env
        token = post['token']
        user = env['tamo.user'].sudo().search([('token', '=', token)], limit=1) if token else None
        if not user:
            data = {
                'code': 400,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        sale_orders = env['sale.order'].sudo().search([('tamo_user_id', '=', user.id)])
        now = datetime.datetime.now()
        order_list = []
        for sale_order in sale_orders:
            if (sale_order.state == 'draft' and not sale_order.is_paid
                    and sale_order.create_date + timedelta(minutes=5) < now):
                # The payment notice may be landing right now: decide on the locked row.
                sale_order.lock_for_update()
                if sale_order.state == 'draft' and not sale_order.is_paid:
                    sale_order.state = 'cancel'
                    for line in sale_order.line_ids:
                        line.coupon_ids.write({'state': 'exchange'})
                        line.detail_state = 'cancel'
            lines = env['sale.order.line'].sudo().search([('sale_order_id', '=', sale_order.id)])
            if not lines:
                continue
            last_product = lines[-1].product_id
            order_list.append({
                'name': sale_order.name,
                'amount': sale_order.amount,
                'number': sale_order.number,
                'order_id': sale_order.id,
                'create_date': (sale_order.create_date + timedelta(hours=8)).strftime(
                    '%Y-%m-%d %H:%M:%S'),
                'store_name': sale_order.store_name,
                'store_code': sale_order.store_code,
                'store_phone': sale_order.store_phone,
                'store_address': sale_order.store_address,
                'city_code': sale_order.city_code,
                'city_name': sale_order.city_name,
                'phone': (sale_order.phone or '')[-4:],
                'prepay_id': sale_order.prepay_id,
                'remark': sale_order.remark,
                'state': sale_order.state,
                'type': sale_order.type,
                'quantity': len(lines),
                'product_name': last_product.name,
                'image': last_product.image,
            })
        data = {
            'code': 200,
            'data': order_list,
            'message': '返回用户订单列表成功',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_coupon_sale_order', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_coupon_sale_order(self, **post):
        body = json.loads(request.httprequest.data)
        create_api_log(log_title='创建订单(仅兑换券)', log_role='前端', log=body)
        env = http.request.env
        token = body['token']
        user = None
        if isinstance(token, str) and token:
            user = env['tamo.user'].sudo().search([('token', '=', token)], limit=1)
        if not user:
            data = {
                'code': 400,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        sale_order = env['sale.order'].sudo().create({
            'tamo_user_id': user.id,
            'phone': body.get('phone', ''),
            'type': str(body['type']),
            'store_name': body['store_name'],
            'store_code': body['store_code'],
            'store_address': body['store_address'],
            'store_phone': body['store_phone'],
            'city_name': body['city_name'],
            'city_code': body['city_code'],
            'remark': body['remark'],
        })
        items = body['data']
        # As in create_sale_order: every item is checked before any coupon is spent.
        products = env['tamo.product'].sudo().search([('id', 'in', [
            item['product_id'] for item in items
            if isinstance(item['product_id'], int) and not isinstance(item['product_id'], bool)])])
        products_by_id = {product.id: product for product in products}
        refusal = False
        spent_ids = set()
        units = 0
        item_coupons = []
        for item in items:
            product_id = item['product_id']
            product = products_by_id.get(product_id) if not isinstance(product_id, bool) else None
            if not product:
                refusal = '商品不存在'
                break
            coupons = env['tamo.coupon'].sudo().search([('id', 'in', item['coupon_id'] or [])])
            if coupons:
                coupons.lock_for_update()
            if coupons.filtered(lambda c: c.state == 'done') or spent_ids & set(coupons.ids):
                refusal = '存在已使用的兑换券'
                break
            if coupons.filtered(lambda c, product=product: c.state != 'exchange'
                                or c.tamo_user_id.id != user.id or c.product_id.id != product.id):
                refusal = '兑换券不可用'
                break
            # An item of no units leaves its coupons unspent.
            if item['num'] != 0:
                spent_ids |= set(coupons.ids)
                units += len(coupons)
                if units > MAX_ORDER_UNITS:
                    refusal = '商品数量有误'
                    break
                item_coupons.append((product, coupons))
        if refusal:
            sale_order.write({
                'state': 'cancel',
                'remark': refusal,
            })
            data = {
                'order_id': sale_order.id,
                'code': 400,
                'message': refusal,
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        line_vals = []
        for product, coupons in item_coupons:
            coupons.write({'state': 'done'})
            for coupon in coupons:
                line_vals.append({
                    'sale_order_id': sale_order.id,
                    'product_id': product.id,
                    'quantity': 1,
                    'unit_price': 0,
                    'coupon_ids': [(6, 0, [coupon.id])],
                })
        if line_vals:
            env['sale.order.line'].sudo().create(line_vals)
        try:
            create_tamo_order(sale_order_id=sale_order)
        except Exception as e:
            # Dishes the service accepted before the failure are kept with this order
            # (their coupons stay spent); the follow-up gives the others their coupons
            # back.  With nothing accepted, nothing is kept.
            if not sale_order.line_ids.filtered(lambda line: line.uuid):
                raise
            create_api_log(log_title='卡券下单失败', log_role='卡券下单失败', log=e)
        sale_order.write({
            'state': 'paid',
            'is_paid': True,
        })
        data = {
            'order_id': sale_order.id,
            'code': 200,
            'message': 'success',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_sale_order_list_line', auth='public', cors="*", csrf=False, methods=['POST'], readonly=True)
    def post_sale_order_list_line(self, **post):
        env = http.request.env
        token = post.get('token')
        user = env['tamo.user'].sudo().search([('token', '=', token)], limit=1) if token else None
        if not user:
            data = {
                'code': 400,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        # Another user's order reads as no order at all, so ids cannot be probed.
        sale_order = env['sale.order'].sudo().search(
            [('id', '=', int(post['order_id'])), ('tamo_user_id', '=', user.id)])
        if not sale_order:
            data = {
                'code': 400,
                'message': '订单不存在',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        lines = env['sale.order.line'].sudo().search([('sale_order_id', '=', sale_order.id)])
        order_data = {
            'name': sale_order.name,
            'amount': sale_order.amount,
            'number': sale_order.number,
            'order_id': sale_order.id,
            'create_date': (sale_order.create_date + timedelta(hours=8)).strftime(
                '%Y-%m-%d %H:%M:%S'),
            'store_name': sale_order.store_name,
            'store_code': sale_order.store_code,
            'store_phone': sale_order.store_phone,
            'store_address': sale_order.store_address,
            'city_code': sale_order.city_code,
            'city_name': sale_order.city_name,
            'phone': sale_order.phone,
            'prepay_id': sale_order.prepay_id,
            'remark': sale_order.remark,
            'state': sale_order.state,
            'type': sale_order.type,
            'quantity': len(lines),
        }
        detail = []
        for line in lines:
            show_remark = get_error_message(line)
            product = line.product_id
            detail.append({
                'product_name': product.name,
                'product_id': product.id,
                'link_id': product.link_id,
                'image': product.image,
                'pick_code': line.pick_code,
                'phone': (line.phone or '')[-4:],
                'quantity': line.quantity,
                'unit_price': line.unit_price,
                'total_price': line.total_price,
                'coupon_id': line.coupon_ids.ids,
                'show_remark': show_remark,
            })
        order_data['detail'] = detail
        # Orders that reached the auto-order service were paid, whatever became of them since.
        if sale_order.state in ('paid', 'pick', 'done', 'fail'):
            data = {
                'code': 200,
                'data': order_data,
                'message': '订单已支付',
            }
        else:
            data = {
                'code': 400,
                'data': order_data,
                'message': '订单未支付',
            }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_order_is_paid', auth='public', cors="*", csrf=False, methods=['POST'], readonly=True)
    def post_order_is_paid(self, **post):
        env = http.request.env
        token = post.get('token')
        user = env['tamo.user'].sudo().search([('token', '=', token)], limit=1) if token else None
        if not user:
            data = {
                'code': 400,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        create_api_log(log_title='查询订单支付状态(post_order_is_paid)', log_role='前端',
                       log=str(post['order_id']))
        # Another user's order answers as an order that does not exist.
        sale_order = env['sale.order'].sudo().search(
            [('id', '=', int(post['order_id'])), ('tamo_user_id', '=', user.id)])
        if sale_order and sale_order.is_paid:
            data = {
                'code': 200,
                'message': 'success',
            }
        else:
            data = {
                'code': 400,
                'message': 'fail',
            }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_pay_result', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_pay_result(self, **post):
        env = http.request.env
        token = post.get('token')
        user = env['tamo.user'].sudo().search([('token', '=', token)], limit=1) if token else None
        if not user:
            data = {
                'code': 400,
                'message': '用户未登录',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        order_id = int(post['order_id'])
        # Another user's order is followed as no order at all: nothing asked, nothing shown.
        own_order = [('id', '=', order_id), ('tamo_user_id', '=', user.id)]
        sale_order = env['sale.order'].sudo().search(own_order)
        # Asks for the waiting lines with no lock held, writes what it learnt under
        # the order's lock, then sends the notices and asks the refunds; what it
        # commits is read back below.
        follow_up(sale_order)
        sale_order = env['sale.order'].sudo().search(own_order)
        line_list = []
        for line in sale_order.line_ids:
            product = line.product_id
            line_list.append({
                'product_name': product.name,
                'image': product.image,
                'pick_code': line.pick_code,
                'phone': (line.phone or '')[-4:],
                'quantity': line.quantity,
                'unit_price': line.unit_price,
                'total_price': line.total_price,
                'product_id': product.id,
                'link_id': product.link_id,
                'coupon_id': line.coupon_ids.ids,
                'detail_state': line.detail_state,
                'show_remark': get_error_message(line),
            })
        data = {
            'data': {
                'code': 200,
                'data': line_list,
                'state': sale_order.state if sale_order else False,
                'message': '返回订单详情成功',
            }
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')
