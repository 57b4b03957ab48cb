

class UserController(http.Controller):

    @http.route('/api/post_keyword_config', auth='public', cors="*", csrf=False, methods=['POST'], readonly=True)
    def post_keyword_config(self, **kw):
        keyword_config = http.request.env['keyword.config'].sudo().search(
            [('name', '=', kw['type'])])
        keywords = []
        if keyword_config:
            # The back office joins keywords with the full-width comma only; an unset list
            # reads as False and simply means no keywords.
            if keyword_config.keyword:
                keywords = keyword_config.keyword.split('，')
        data = {
            'code': 200,
            'data': keywords,
            'message': 'success',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_user_token', auth='public', cors="*", csrf=False, methods=['POST'], readonly=True)
    def post_user_token(self, **kw):
        users = http.request.env['tamo.user'].sudo().search([('token', '=', kw['token'])])
        data = {
            'code': 200,
            'data': {'state': bool(users)},
            'message': 'success',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @http.route('/api/post_user_login', auth='public', cors="*", csrf=False, methods=['POST'])
    def post_user_login(self, **kw):
        env = http.request.env
        wx_config = env['api.config'].sudo().get_wxapi()
        app_id = wx_config.app_id
        secret = wx_config.secret
        code = kw['code']

        token_url = (WECHAT_API_URL + '/sns/oauth2/access_token'
                     + '?appid={}&secret={}&code={}&grant_type=authorization_code'.format(
                         app_id, secret, code))
        # The code is good for one exchange: a request run again after a conflict
        # uses what the first run was told.
        memo = http.request.memo
        if 'oauth' not in memo:
            memo['oauth'] = requests.get(token_url).json()
        token_res = memo['oauth']
        if (not isinstance(token_res, dict) or 'openid' not in token_res
                or 'access_token' not in token_res):
            data = {
                'code': 400,
                'message': '登录失败，请重新进入',
            }
            data_json = json.dumps(data)
            return http.Response(data_json, content_type='application/json')
        openid = token_res['openid']
        # Only accounts bound to an open platform get a union id.
        unionid = token_res.get('unionid') or False
        access_token = token_res['access_token']

        # Asked at every login; the answer only names a user seen for the first time.
        if 'userinfo' not in memo:
            info_url = WECHAT_API_URL + '/sns/userinfo?access_token={}&openid={}&lang=zh_CN'.format(
                access_token, openid)
            memo['userinfo'] = requests.get(info_url).json()
        info_res = memo['userinfo']

        users = env['tamo.user'].sudo().search([('openid', '=', openid)])
        if not users:
            nickname = info_res['nickname']
            # Some clients read WeChat's UTF-8 body as ISO-8859-1; undo that when it is what
            # happened, and keep the nickname as received when it was decoded correctly.
            try:
                name = nickname.encode('iso-8859-1').decode('utf-8')
            except (UnicodeEncodeError, UnicodeDecodeError):
                name = nickname
            token = generate_token()
            env['tamo.user'].sudo().create({
                'name': name,
                'openid': openid,
                'unionid': unionid,
                'token': token,
            })
        else:
            token = users.token
        data = {
            'data': {'token': token},
            'code': 200,
            'message': '登录用户成功',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')

    @validate_token
    @http.route('/api/post_user_info', auth='public', cors="*", csrf=False, methods=['POST'], readonly=True)
    def post_user_info(self, **kw):
        user = http.request.tamo_user_id
        data = {
            'name': user.name,
            'code': 200,
            'message': 'success',
        }
        data_json = json.dumps(data)
        return http.Response(data_json, content_type='application/json')
