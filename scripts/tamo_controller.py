

class TamoController(http.Controller):

    def is_time_in_range(self):
        # Stores open 09:30 to 23:59 local time; judged in Shanghai whatever the server's zone.
        now_utc = datetime.now(pytz.utc)
        shanghai_now = now_utc.astimezone(pytz.timezone('Asia/Shanghai'))
        time_of_day = shanghai_now.time()
        return time(9, 30) <= time_of_day <= time(23, 59)

    @http.route('/api/post_city_name', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_city_name(self, **kw):
        create_api_log(log_title='根据经纬度获取城市名称', log_role='前端', log=kw)
        lat = str(kw['lat'])
        lng = str(kw['lng'])
        map_key = 'QH7RD-M2KPA-T9WXE-4LBNC-Z8FGU-6VJSY'
        url = MAP_API_URL + '/ws/geocoder/v1/?location={},{}&key={}'.format(lat, lng, map_key)
        response = requests.get(url)
        create_api_log(log_title='根据经纬度获取城市response', log_role='腾讯地图', log=response)
        city = ''
        address = ''
        try:
            if response.status_code == 200:
                result = response.json()
                create_api_log(log_title='根据经纬度获取城市名称详情', log_role='腾讯地图', log=result)
                if result['status'] == 0:
                    city = result['result']['address_component']['city']
                    address = result['result']['address']
                    message = 'success'
                else:
                    message = 'API调用失败，错误信息：' + result['message']
            else:
                message = '请求API时发生错误，状态码：' + str(response.status_code)
            data = {
                'data': {'city': city},
                'address': address,
                'code': 200,
                'message': message,
            }
        except Exception as e:
            create_api_log(log_title='根据经纬度获取城市名称', log_role='腾讯地图', log=e)
            data = {
                'code': 200,
                'message': '根据经纬度获取城市名称失败',
                'data': [],
            }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_tamo_getcity', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_tamo_getcity(self, **kw):
        token = http.request.env['ir.config_parameter'].sudo().get_param('token')
        url = MIDDLEWARE_URL + '/TAMOCore.asmx/TAMO_GetCity'
        payload = {
            'token': token,
            'ticket': '',
            'deviceID': '',
        }
        res = requests.post(url, json=payload).json()
        create_api_log(log_title='获取所有城市', log_role='卡券后台', log=res)
        try:
            if res['d']['code'] == -2:
                # Expired middleware token: log in again and ask once more.
                payload = tamo_login(payload)
                res = requests.post(url, json=payload).json()
            cities = json.loads(res['d']['data'])

            seen_names = set()
            unique_cities = []
            for city in cities:
                name_zh = city.get('cityNameZh', '')
                if name_zh in seen_names:
                    continue
                seen_names.add(name_zh)
                unique_cities.append(city)

            groups = defaultdict(list)
            for city in unique_cities:
                letter = city['cityNameEn'][0].upper()
                groups[letter].append({
                    'gbCityCode': city['gbCityCode'],
                    'cityNameZh': city.get('cityNameZh', ''),
                    'cityNameEn': city['cityNameEn'],
                    'lat': city.get('latitude', ''),
                    'lng': city.get('longitude', ''),
                })
            city_groups = [{'letter': letter, 'cities': groups[letter]} for letter in sorted(groups)]
            data = {
                'code': 200,
                'message': '获取城市成功',
                'data': {'data': city_groups},
            }
        except Exception as e:
            create_api_log(log_title='获取城市信息', log_role='卡卷后台位置', log=e)
            data = {
                'code': 200,
                'message': '获取店铺信息成功',
                'data': [],
            }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_tamo_store', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_tamo_store(self, **kw):
        create_api_log(log_title='关键字获取店铺信息', log_role='前端', log=kw)
        token = http.request.env['ir.config_parameter'].sudo().get_param('token')
        url = MIDDLEWARE_URL + '/TAMOCore.asmx/TAMO_GetStoreByCityAndKeyWord'
        payload = {
            'token': token,
            'cityname': kw['cityname'],
            'gbcitycode': kw['gbcitycode'],
            'keyword': kw['keyword'],
        }
        res = requests.post(url, json=payload).json()
        try:
            if res['d']['code'] == -2:
                payload = tamo_login(payload)
                res = requests.post(url, json=payload).json()
            stores = json.loads(res['d']['data'])
            create_api_log(log_title='关键字获取店铺信息', log_role='卡券', log=stores)
            store_list = []
            for store in stores:
                store_list.append({
                    'storecode': store['storecode'],
                    'storename': store['storename'],
                    'address': store['address'],
                    'starttime': store['starttime'],
                    'endtime': store['endtime'],
                    'phone': store['phone'] or '',
                    'boolOpenTime': (store['bookingMerge']['boolOpenTime']
                                     if self.is_time_in_range() else False),
                    'lat': store['lat'],
                    'lng': store['lng'],
                    'distance': round(geodesic((store['lat'], store['lng']),
                                               (kw['user_lat'], kw['user_lng'])).km, 2),
                })
            data = {
                'code': 200,
                'message': '获取店铺信息成功',
                'data': store_list,
            }
        except Exception as e:
            create_api_log(log_title='关键字获取店铺信息', log_role='卡卷后台位置', log=e)
            data = {
                'code': 200,
                'message': '获取店铺信息成功',
                'data': [],
            }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_tamo_store_lbs', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_tamo_store_lbs(self, **kw):
        create_api_log(log_title='经纬度获取店铺信息', log_role='前端', log=kw)
        token = http.request.env['ir.config_parameter'].sudo().get_param('token')
        url = MIDDLEWARE_URL + '/TAMOCore.asmx/TAMO_GetStoreByLbs'
        payload = {
            'token': token,
            'lat': kw['user_lat'],
            'lng': kw['user_lng'],
        }
        res = requests.post(url, json=payload).json()
        try:
            if res['d']['code'] == -2:
                payload = tamo_login(payload)
                res = requests.post(url, json=payload).json()
            result = json.loads(res['d']['data'])
            store_list = []
            for store in result['stores']:
                store_list.append({
                    'storecode': store.get('storecode', ''),
                    'storename': store.get('storename', ''),
                    'address': store.get('address', ''),
                    'starttime': store.get('starttime', ''),
                    'endtime': store.get('endtime', ''),
                    'phone': store.get('phone', ''),
                    'boolOpenTime': (store['bookingMerge']['boolOpenTime']
                                     if self.is_time_in_range() else False),
                    'lat': store['lat'],
                    'lng': store['lng'],
                    'distance': round(geodesic((store['lat'], store['lng']),
                                               (kw['user_lat'], kw['user_lng'])).km, 2),
                })
            data = {
                'code': 200,
                'message': '获取店铺信息成功',
                'data': store_list,
            }
        except Exception as e:
            create_api_log(log_title='经纬度获取店铺信息', log_role='卡卷后台位置', log=e)
            data = {
                'code': 200,
                'message': '获取店铺信息成功',
                'data': [],
            }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_menu_list', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_menu_list(self, **kw):
        create_api_log(log_title='查询菜单开始', log_role='卡券', log='post_menu_list')
        env = http.request.env
        token = env['ir.config_parameter'].sudo().get_param('token')
        accounts = env['account.config'].sudo().search([('effective', '=', True)])
        url = MIDDLEWARE_URL + '/TAMOCore.asmx/TAMOAPI_GetMenu'
        store_menu = []
        for account in accounts:
            payload = {
                'token': token,
                'date': kw['date'],
                'storecode': kw['storecode'],
                'ticket': account.ticket,
                'deviceid': account.deviceid,
                'linkid': '',
            }
            res = requests.post(url, json=payload).json()
            create_api_log(log_title='获取菜单信息', log_role='卡卷后台获取菜单', log=res)
            try:
                if 'd' not in res:
                    # An answer without an envelope means the account is no longer usable.
                    account.effective = False
                    continue
                if res['d']['code'] == 0:
                    store_menu = json.loads(res['d']['data'])
                    break
                if res['d']['code'] == -2:
                    payload = tamo_login(payload)
                    res = requests.post(url, json=payload).json()
                    if 'd' not in res:
                        account.effective = False
                        continue
                    if res['d']['code'] != 0:
                        continue
                    store_menu = json.loads(res['d']['data'])
                    break
            except Exception as e:
                create_api_log(log_title='获取菜单信息', log_role='卡卷后台获取菜单', log=e)
                continue

        # Link ids the store has on sale today; a class with sub-classes lists its items there.
        seen_ids = set()
        for menu_class in store_menu:
            if 'childClassList' in menu_class:
                items = []
                for child_class in menu_class['childClassList'] or []:
                    items.extend(child_class.get('menuList') or [])
            else:
                items = menu_class.get('menuList') or []
            for item in items:
                if item.get('saleFlag') == 'Y':
                    seen_ids.add(item.get('linkId', ''))

        product_model = env['tamo.product'].sudo()
        # Every component line, read once for the menu: which products are held as a
        # component, and the components of each multiple product in line order.
        component_ids = set()
        component_ids_by_parent = {}
        for line in env['tamo.product.line'].sudo().search_read(
                [], ['product_id', 'parent_product_id'], load=None):
            if line['product_id']:
                component_ids.add(line['product_id'])
            component_ids_by_parent.setdefault(line['parent_product_id'], []).append(
                line['product_id'])
        type_model = env['tamo.product.type'].sudo()
        categories = []
        # Products without a category (as the fill route creates them) wait for the
        # back office to give them one before they appear on the menu.
        type_ids = [group['type_id'][0]
                    for group in product_model.read_group([], ['type_id'], ['type_id'])
                    if group['type_id']]
        # One search for the products of every category, their columns read at once, so
        # their lines, components and categories are each read once for the whole menu,
        # not once per category.
        entry_fields = ['name', 'remark', 'unit_price', 'image', 'link_id', 'is_multiple']
        products_by_type = {}
        multiple_ids = []
        for product in product_model.search_read([('type_id', 'in', type_ids)],
                                                 ['type_id'] + entry_fields, load=None):
            products_by_type.setdefault(product['type_id'], []).append(product)
            if product['is_multiple']:
                multiple_ids.append(product['id'])
        held_ids = [component_id for multiple_id in multiple_ids
                    for component_id in component_ids_by_parent.get(multiple_id, [])
                    if component_id]
        components = {component['id']: component for component in
                      product_model.browse(list(dict.fromkeys(held_ids))).read(entry_fields)}
        # a line without a product reads as an empty product would
        no_component = {'id': False, 'name': False, 'remark': False, 'unit_price': 0.0,
                        'image': False, 'link_id': False}
        category_by_id = {category.id: category for category in type_model.browse(type_ids)}
        for type_id in type_ids:
            children = []
            for product in products_by_type.get(type_id, []):
                if product['is_multiple']:
                    grandchild = []
                    for component_id in component_ids_by_parent.get(product['id'], []):
                        component = components.get(component_id, no_component)
                        pieces = re.split('[,，]', component['link_id'] or '')
                        if all(piece in seen_ids for piece in pieces):
                            grandchild.append({
                                'num': 0,
                                'product_id': component['id'],
                                'link_id': component['id'],
                                'coupon_id': [],
                                'type': '2',
                                'name': component['name'],
                                'remark': component['remark'],
                                'unit_price': component['unit_price'],
                                'image': component['image'],
                            })
                    if grandchild:
                        children.append({
                            'num': 0,
                            'product_id': product['id'],
                            'link_id': product['id'],
                            'coupon_id': [],
                            'type': '2',
                            'name': product['name'],
                            'remark': product['remark'],
                            'unit_price': product['unit_price'],
                            'image': product['image'],
                            'grandchild': grandchild,
                            'is_multiple': product['is_multiple'],
                        })
                else:
                    # A component is offered only inside the multiple products that hold it.
                    if product['id'] in component_ids:
                        continue
                    pieces = re.split('[,，]', product['link_id'] or '')
                    if all(piece in seen_ids for piece in pieces):
                        children.append({
                            'num': 0,
                            'product_id': product['id'],
                            'link_id': product['id'],
                            'coupon_id': [],
                            'type': '2',
                            'name': product['name'],
                            'remark': product['remark'],
                            'unit_price': product['unit_price'],
                            'image': product['image'],
                            'is_multiple': product['is_multiple'],
                        })
            if children:
                category = category_by_id[type_id]
                categories.append({
                    'number': category.number,
                    'name': category.name,
                    'icon': category.image,
                    'children': children,
                })
        categories.sort(key=lambda category_entry: category_entry['number'])
        data = {
            'code': 200,
            'message': '获取菜单信息成功',
            'data': categories,
        }
        create_api_log(log_title='查询菜单结束', log_role='卡券', log='post_menu_list')
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_local_menu_list', auth='user', cors="*", csrf=False, methods=['POST'])
    def post_local_menu_list(self, **kw):
        token = http.request.env['ir.config_parameter'].sudo().get_param('token')
        url = MIDDLEWARE_URL + '/TAMOCore.asmx/TAMOAPI_GetMenu'
        payload = {
            'token': token,
            'date': kw['date'],
            'storecode': kw['storecode'],
            'linkid': '',
        }
        res = requests.post(url, json=payload).json()
        if res['d']['code'] == -2:
            payload = tamo_login(payload)
            res = requests.post(url, json=payload).json()
        if res['d']['code'] != 0:
            # No menu to fill from (an unknown store, say): the operator is told why.
            data = {
                'code': 400,
                'message': '同步菜单信息失败：' + str(res['d'].get('data') or res['d']['code']),
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        store_menu = json.loads(res['d']['data'])

        product_model = http.request.env['tamo.product'].sudo()
        created_link_ids = set()
        for menu_class in store_menu:
            for item in menu_class.get('menuList') or []:
                link_id = item.get('linkId', '')
                if link_id in created_link_ids:
                    continue
                created_link_ids.add(link_id)
                # Prices come as whole fen, as a number or a text of digits.
                price = item['price']
                fen = int(price) if isinstance(price, str) else price
                if fen != int(fen):
                    raise ValueError('menu item %s has a price that is not whole fen: %r'
                                     % (link_id, price))
                product_model.create({
                    'name': item.get('nameCn', ''),
                    'link_id': link_id,
                    'image': IMAGE_HOST_URL + (item.get('imageUrl') or ''),
                    'unit_price': int(fen) / 100,
                    'remark': item.get('descCn', ''),
                })
        data = {
            'code': 200,
            'message': '同步菜单信息成功',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')
