"""Deterministic demo data of the outside services.

Cities span many initial letters, including a repeated Chinese name, an
English name in lower case, a digit-initial name, a city without coordinates
and one without a Chinese name.  Menu link ids are agreed with the addon's
demo seed: "M101".."M112" are on sale (M110..M112 are the components of the
demo multiple product), "M190" and "M191" are off sale.
"""

from __future__ import annotations

from typing import Any

# (cityNameZh, cityNameEn, gbCityCode, latitude, longitude, province)
_CITIES: list[tuple[str | None, str, str, float | None, float | None, str]] = [
    ("上海", "Shanghai", "310100", 31.230416, 121.473701, "上海市"),
    ("北京", "Beijing", "110100", 39.904200, 116.407396, "北京市"),
    ("广州", "Guangzhou", "440100", 23.129110, 113.264385, "广东省"),
    ("深圳", "Shenzhen", "440300", 22.543099, 114.057868, "广东省"),
    ("杭州", "Hangzhou", "330100", 30.274084, 120.155070, "浙江省"),
    ("成都", "Chengdu", "510100", 30.572815, 104.066801, "四川省"),
    ("重庆", "Chongqing", "500100", 29.563010, 106.551557, "重庆市"),
    ("长沙", "Changsha", "430100", 28.228209, 112.938814, "湖南省"),
    ("朝阳", "Chaoyang", "211300", 41.573734, 120.450372, "辽宁省"),
    ("鞍山", "Anshan", "210300", 41.108647, 122.994329, "辽宁省"),
    ("保定", "Baoding", "130600", 38.873891, 115.464806, "河北省"),
    ("大连", "Dalian", "210200", 38.914003, 121.614682, "辽宁省"),
    ("东莞", "Dongguan", "441900", 23.020536, 113.751765, "广东省"),
    ("福州", "Fuzhou", "350100", 26.074508, 119.296494, "福建省"),
    ("佛山", "Foshan", "440600", 23.021548, 113.121416, "广东省"),
    ("贵阳", "Guiyang", "520100", 26.647661, 106.630154, "贵州省"),
    ("哈尔滨", "Harbin", "230100", 45.803775, 126.534967, "黑龙江省"),
    ("合肥", "Hefei", "340100", 31.820591, 117.227219, "安徽省"),
    ("济南", "Jinan", "370100", 36.651216, 117.120095, "山东省"),
    ("昆明", "Kunming", "530100", 24.880095, 102.832891, "云南省"),
    ("兰州", "Lanzhou", "620100", 36.061089, 103.834304, "甘肃省"),
    ("南京", "Nanjing", "320100", 32.060255, 118.796877, "江苏省"),
    ("宁波", "Ningbo", "330200", 29.868388, 121.543990, "浙江省"),
    ("南宁", "Nanning", "450100", 22.817002, 108.366543, "广西壮族自治区"),
    ("青岛", "Qingdao", "370200", 36.067082, 120.382639, "山东省"),
    ("苏州", "Suzhou", "320500", 31.298979, 120.585315, "江苏省"),
    ("沈阳", "Shenyang", "210100", 41.805699, 123.431472, "辽宁省"),
    ("天津", "Tianjin", "120100", 39.084158, 117.200983, "天津市"),
    ("太原", "Taiyuan", "140100", 37.870590, 112.548879, "山西省"),
    ("武汉", "Wuhan", "420100", 30.592849, 114.305539, "湖北省"),
    ("无锡", "Wuxi", "320200", 31.490930, 120.312038, "江苏省"),
    ("厦门", "xiamen", "350200", 24.479834, 118.089425, "福建省"),
    ("西安", "Xi'an", "610100", 34.341568, 108.939774, "陕西省"),
    ("烟台", "Yantai", "370600", 37.463822, 121.447935, "山东省"),
    ("郑州", "Zhengzhou", "410100", 34.746599, 113.625368, "河南省"),
    ("珠海", "Zhuhai", "440400", 22.270978, 113.576677, "广东省"),
    # A second city of the same Chinese name (the Beijing district).
    ("朝阳", "Chaoyang District", "110105", 39.921506, 116.443108, "北京市"),
    ("七九八", "798 Art Zone", "110199", 39.984400, 116.495300, "北京市"),
    ("雄安", "Xiong'an", "130699", None, None, "河北省"),
    (None, "Macao", "820000", 22.198745, 113.543873, "澳门特别行政区"),
]


def cities() -> list[dict[str, Any]]:
    """The middleware's city list, in its own (unsorted) order."""
    answer = []
    for zh, en, code, lat, lng, _province in _CITIES:
        city: dict[str, Any] = {}
        if zh is not None:
            city["cityNameZh"] = zh
        city["cityNameEn"] = en
        city["gbCityCode"] = code
        if lat is not None:
            city["latitude"] = lat
            city["longitude"] = lng
        answer.append(city)
    return answer


def located_cities() -> list[dict[str, Any]]:
    """Cities with coordinates, for the geocoder: name, province, lat, lng."""
    return [
        {"city": zh or en, "province": province, "lat": lat, "lng": lng, "code": code}
        for zh, en, code, lat, lng, province in _CITIES
        if lat is not None
    ]


# Stores: storecode, storename, address, phone (None: null, "-": absent from the
# position answer), start, end, boolOpenTime, lat, lng, gbCityCode.
_STORES: list[tuple[str, str, str, str | None, str, str, bool, Any, Any, str]] = [
    (
        "SH001",
        "上海人民广场店",
        "上海市黄浦区西藏中路268号",
        "021-63221234",
        "09:30",
        "22:00",
        True,
        31.232700,
        121.475300,
        "310100",
    ),
    (
        "SH002",
        "上海南京东路店",
        "上海市黄浦区南京东路300号",
        None,
        "10:00",
        "22:00",
        True,
        31.237800,
        121.482600,
        "310100",
    ),
    (
        "SH003",
        "上海静安寺店",
        "上海市静安区南京西路1618号",
        "-",
        "09:30",
        "23:00",
        False,
        "31.223600",
        "121.446900",
        "310100",
    ),
    (
        "SH004",
        "上海陆家嘴店",
        "上海市浦东新区陆家嘴环路1000号",
        "",
        "09:30",
        "21:30",
        True,
        31.236700,
        121.501400,
        "310100",
    ),
    (
        "BJ001",
        "北京王府井店",
        "北京市东城区王府井大街138号",
        "010-65131234",
        "09:30",
        "22:00",
        True,
        39.914600,
        116.411300,
        "110100",
    ),
    (
        "BJ002",
        "北京西单店",
        "北京市西城区西单北大街120号",
        None,
        "10:00",
        "22:00",
        False,
        39.910500,
        116.374200,
        "110100",
    ),
    (
        "GZ001",
        "广州天河城店",
        "广州市天河区天河路208号",
        "020-85591234",
        "09:30",
        "22:30",
        True,
        23.132100,
        113.322600,
        "440100",
    ),
    (
        "SZ001",
        "深圳华强北店",
        "深圳市福田区华强北路1019号",
        "0755-83661234",
        "09:30",
        "23:00",
        True,
        22.544800,
        114.085900,
        "440300",
    ),
    (
        "HZ001",
        "杭州西湖店",
        "杭州市上城区湖滨路28号",
        "-",
        "09:30",
        "22:00",
        True,
        30.258600,
        120.162900,
        "330100",
    ),
    (
        "QG1298",
        "沙盒测试门店",
        "沙盒路1号",
        "QG1298",
        "00:00",
        "23:59",
        True,
        31.230000,
        121.470000,
        "310100",
    ),
]


def stores() -> list[dict[str, Any]]:
    """Every store with the city it belongs to (private key `_city`)."""
    answer = []
    for code, name, address, phone, start, end, open_flag, lat, lng, city in _STORES:
        answer.append(
            {
                "storecode": code,
                "storename": name,
                "address": address,
                "phone": phone,
                "starttime": start,
                "endtime": end,
                "bookingMerge": {"boolOpenTime": open_flag, "bookingDays": 3},
                "lat": lat,
                "lng": lng,
                "_city": city,
                "_phone_absent": phone == "-",
            }
        )
    return answer


def keyword_entry(store: dict[str, Any]) -> dict[str, Any]:
    """A store as the keyword search answers it: every key present."""
    entry = {k: v for k, v in store.items() if not k.startswith("_")}
    if store["_phone_absent"]:
        entry["phone"] = None
    return entry


def position_entry(store: dict[str, Any], distance_m: int) -> dict[str, Any]:
    """A store as the position search answers it: some keys may be absent."""
    entry = {k: v for k, v in store.items() if not k.startswith("_")}
    if store["_phone_absent"]:
        del entry["phone"]
    entry["distance"] = distance_m
    return entry


def _item(link_id: str, name: str, price: int | str, on_sale: bool, desc: str) -> dict[str, Any]:
    return {
        "linkId": link_id,
        "saleFlag": "Y" if on_sale else "N",
        "nameCn": name,
        "nameEn": link_id,
        "imageUrl": f"/menu/{link_id}.png",
        "price": price,
        "descCn": desc,
    }


def menu() -> list[dict[str, Any]]:
    """The store menu: classes with sub-classes, and classes with a plain item list."""
    return [
        {
            "classId": "C1",
            "className": "超值套餐",
            "childClassList": [
                {
                    "classId": "C11",
                    "className": "单人套餐",
                    "menuList": [
                        _item("M101", "经典牛肉堡套餐", 3550, True, "牛肉堡+薯条+可乐"),
                        _item("M102", "香辣鸡腿堡套餐", "3250", True, "鸡腿堡+薯条+可乐"),
                    ],
                },
                {
                    "classId": "C12",
                    "className": "双人套餐",
                    "menuList": [
                        _item("M103", "双人分享餐", 6990, True, "两个汉堡两份小食两杯饮料"),
                        _item("M190", "限定双人餐", 7990, False, "已售罄"),
                    ],
                },
            ],
            # Ignored by readers: a class with sub-classes lists its items there.
            "menuList": [],
        },
        {
            "classId": "C2",
            "className": "汉堡",
            "menuList": [
                _item("M104", "经典牛肉堡", 2200, True, "100%纯牛肉饼"),
                _item("M105", "香辣鸡腿堡", "1950", True, "整块鸡腿肉"),
                _item("M106", "鳕鱼堡", 1850, True, "深海鳕鱼"),
                _item("M107", "双层芝士堡", 2650, True, "双层牛肉双层芝士"),
                _item("M190", "限定双人餐", 7990, False, "已售罄"),
            ],
        },
        {
            "classId": "C3",
            "className": "小食饮料",
            "menuList": [
                _item("M108", "中薯条", 1150, True, "现炸薯条"),
                _item("M109", "鸡块五块", "1250", True, "外酥里嫩"),
                _item("M110", "汉堡三选一", 1550, True, "套餐主食"),
                _item("M111", "小食二选一", 800, True, "套餐小食"),
                _item("M112", "中杯可乐", "700", True, "冰爽可乐"),
                _item("M191", "季节限定饮品", 1500, False, "暂停供应"),
            ],
        },
    ]


# The order that the back office's test route asks about: always done.
DEMO_DONE_UUID = "5e0d2a7c91b34f6a8c2e47d19b03f6a5"
DEMO_DONE_PICK_CODE = "A1024"
DEMO_DONE_PHONE = "13800001024"

NICKNAMES = [
    "美食家小王",
    "爱吃汉堡的猫",
    "张小凡",
    "李华",
    "陈大厨",
    "周末吃什么",
    "林一一",
    "赵四",
]
