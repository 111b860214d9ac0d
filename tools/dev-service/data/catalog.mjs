// Fixed game data for the demo profiles: the current champion roster with the game's numeric ids,
// Arena augments and items, and the names of the other players met in demo lobbies.
// Image URLs point at this server's /img routes (see modules/images.mjs).

export const kChampions = [
  [1, 'Annie'], [2, 'Olaf'], [3, 'Galio'], [4, 'Twisted Fate'], [5, 'Xin Zhao'], [6, 'Urgot'], [7, 'LeBlanc'],
  [8, 'Vladimir'], [9, 'Fiddlesticks'], [10, 'Kayle'], [11, 'Master Yi'], [12, 'Alistar'], [13, 'Ryze'],
  [14, 'Sion'], [15, 'Sivir'], [16, 'Soraka'], [17, 'Teemo'], [18, 'Tristana'], [19, 'Warwick'],
  [20, 'Nunu & Willump'], [21, 'Miss Fortune'], [22, 'Ashe'], [23, 'Tryndamere'], [24, 'Jax'], [25, 'Morgana'],
  [26, 'Zilean'], [27, 'Singed'], [28, 'Evelynn'], [29, 'Twitch'], [30, 'Karthus'], [31, "Cho'Gath"],
  [32, 'Amumu'], [33, 'Rammus'], [34, 'Anivia'], [35, 'Shaco'], [36, 'Dr. Mundo'], [37, 'Sona'],
  [38, 'Kassadin'], [39, 'Irelia'], [40, 'Janna'], [41, 'Gangplank'], [42, 'Corki'], [43, 'Karma'],
  [44, 'Taric'], [45, 'Veigar'], [48, 'Trundle'], [50, 'Swain'], [51, 'Caitlyn'], [53, 'Blitzcrank'],
  [54, 'Malphite'], [55, 'Katarina'], [56, 'Nocturne'], [57, 'Maokai'], [58, 'Renekton'], [59, 'Jarvan IV'],
  [60, 'Elise'], [61, 'Orianna'], [62, 'Wukong'], [63, 'Brand'], [64, 'Lee Sin'], [67, 'Vayne'],
  [68, 'Rumble'], [69, 'Cassiopeia'], [72, 'Skarner'], [74, 'Heimerdinger'], [75, 'Nasus'], [76, 'Nidalee'],
  [77, 'Udyr'], [78, 'Poppy'], [79, 'Gragas'], [80, 'Pantheon'], [81, 'Ezreal'], [82, 'Mordekaiser'],
  [83, 'Yorick'], [84, 'Akali'], [85, 'Kennen'], [86, 'Garen'], [89, 'Leona'], [90, 'Malzahar'], [91, 'Talon'],
  [92, 'Riven'], [96, "Kog'Maw"], [98, 'Shen'], [99, 'Lux'], [101, 'Xerath'], [102, 'Shyvana'], [103, 'Ahri'],
  [104, 'Graves'], [105, 'Fizz'], [106, 'Volibear'], [107, 'Rengar'], [110, 'Varus'], [111, 'Nautilus'],
  [112, 'Viktor'], [113, 'Sejuani'], [114, 'Fiora'], [115, 'Ziggs'], [117, 'Lulu'], [119, 'Draven'],
  [120, 'Hecarim'], [121, "Kha'Zix"], [122, 'Darius'], [126, 'Jayce'], [127, 'Lissandra'], [131, 'Diana'],
  [133, 'Quinn'], [134, 'Syndra'], [136, 'Aurelion Sol'], [141, 'Kayn'], [142, 'Zoe'], [143, 'Zyra'],
  [145, "Kai'Sa"], [147, 'Seraphine'], [150, 'Gnar'], [154, 'Zac'], [157, 'Yasuo'], [161, "Vel'Koz"],
  [163, 'Taliyah'], [164, 'Camille'], [166, 'Akshan'], [200, "Bel'Veth"], [201, 'Braum'], [202, 'Jhin'],
  [203, 'Kindred'], [221, 'Zeri'], [222, 'Jinx'], [223, 'Tahm Kench'], [233, 'Briar'], [234, 'Viego'],
  [235, 'Senna'], [236, 'Lucian'], [238, 'Zed'], [240, 'Kled'], [245, 'Ekko'], [246, 'Qiyana'], [254, 'Vi'],
  [266, 'Aatrox'], [267, 'Nami'], [268, 'Azir'], [350, 'Yuumi'], [360, 'Samira'], [412, 'Thresh'],
  [420, 'Illaoi'], [421, "Rek'Sai"], [427, 'Ivern'], [429, 'Kalista'], [432, 'Bard'], [497, 'Rakan'],
  [498, 'Xayah'], [516, 'Ornn'], [517, 'Sylas'], [518, 'Neeko'], [523, 'Aphelios'], [526, 'Rell'],
  [555, 'Pyke'], [711, 'Vex'], [777, 'Yone'], [799, 'Ambessa'], [800, 'Mel'], [875, 'Sett'], [876, 'Lillia'],
  [887, 'Gwen'], [888, 'Renata Glasc'], [893, 'Aurora'], [895, 'Nilah'], [897, "K'Sante"], [901, 'Smolder'],
  [902, 'Milio'], [910, 'Hwei'], [950, 'Naafiri'],
].map(([championId, championName]) => ({ championId, championName }));

export const kAugments = [
  'Jeweled Gauntlet', 'Typhoon', 'Mad Scientist', 'Ethereal Weapon', 'Tank Engine',
  'Vampirism', 'Blade Waltz', 'Dive Bomber', 'Combo Master', 'Goliath',
  'Infernal Conduit', 'Phenomenal Evil', 'Warmup Routine', 'Witchful Thinking', 'Omni Soul',
  'Back to Basics', 'Buff Buddies', 'Earthwake', 'Feel the Burn', 'Firebrand',
  'Heavy Hitter', 'Magic Missile', 'Scopier Weapons', 'Serve Beyond Death', 'Slow and Steady',
  'Spin to Win', 'Vulnerability', 'Celestial Body', 'Courage of the Colossus', 'Guilty Pleasure',
].map((name, index) => ({ id: 1001 + index * 3, name }));

// A few Arena-only items carry no name in the stored data; the pages show "Item #<id>" then.
export const kItems = [
  [3031, 'Infinity Edge'], [3089, "Rabadon's Deathcap"], [3157, "Zhonya's Hourglass"],
  [3153, 'Blade of the Ruined King'], [3071, 'Black Cleaver'], [3026, 'Guardian Angel'],
  [3065, 'Spirit Visage'], [3075, 'Thornmail'], [3116, "Rylai's Crystal Scepter"],
  [3135, 'Void Staff'], [3142, "Youmuu's Ghostblade"], [3156, 'Maw of Malmortius'],
  [3161, 'Spear of Shojin'], [3036, "Lord Dominik's Regards"], [3046, 'Phantom Dancer'],
  [3085, "Runaan's Hurricane"], [3100, 'Lich Bane'], [3102, "Banshee's Veil"],
  [3110, 'Frozen Heart'], [3115, "Nashor's Tooth"], [3124, "Guinsoo's Rageblade"],
  [3143, "Randuin's Omen"], [3165, 'Morellonomicon'], [3193, 'Gargoyle Stoneplate'],
  [3742, "Dead Man's Plate"], [3748, 'Titanic Hydra'], [6653, "Liandry's Torment"],
  [6672, 'Kraken Slayer'], [6673, 'Immortal Shieldbow'], [6692, 'Eclipse'],
  [3047, 'Plated Steelcaps'], [3111, "Mercury's Treads"], [3020, "Sorcerer's Shoes"],
  [3006, "Berserker's Greaves"], [223172, null], [223184, null], [447109, null],
].map(([id, name]) => ({ id, name }));

// Other players met in demo lobbies. One has no game name at all and one has no tag line,
// as happens in real stored matches; the pages fall back to the champion name for them.
export const kLobbyPlayers = [
  ['Morrow Finch', 'EUW'], ['Tidecaller', '2207'], ['Saffron Arc', 'EUW'], ['kite runner', 'NA1'],
  ['Lantern Moth', 'EUNE'], ['Obsidian Fox', 'EUW'], ['Glimmer', 'GG'], ['Vellum', '1337'],
  ['Hollow Crown', 'EUW'], ['Brisk Wren', 'EUW'], ['Quasar Kid', 'QSR'], ['Ember Lace', 'EUW'],
  ['Nimbus', 'SKY'], ['Ivory Pike', 'EUW'], ['Rune Sage', 'RUNE'], ['Paper Comet', 'EUW'],
  ['Sable Tide', 'EUW'], ['Hex Weaver', 'EUW'], ['Copper Bell', 'NA1'], ['Astral Mint', 'EUW'],
  ['Duskwing', 'EUW'], ['Marble Owl', 'OWL'], ['', ''], ['Lone Signal', ''],
].map(([gameName, tagLine]) => ({ gameName, tagLine }));

export function championImage(origin, championName) {
  return `${origin}/img/champion/${encodeURIComponent(championName.replace(/[^A-Za-z0-9]/g, ''))}.png`;
}

export function augmentImage(origin, id) {
  return `${origin}/img/augment/${id}.png`;
}

export function itemImage(origin, id) {
  return `${origin}/img/item/${id}.png`;
}

export function profileIconImage(origin, id) {
  return `${origin}/img/profileicon/${id}.png`;
}
