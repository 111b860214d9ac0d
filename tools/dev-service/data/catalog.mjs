// Fixed game data for the demo profiles: a champion roster with the game's numeric ids,
// Arena augments and items, and the names of the other players met in demo lobbies.
// Image URLs point at this server's /img routes (see modules/images.mjs).

export const kChampions = [
  [1, 'Annie'], [2, 'Olaf'], [3, 'Galio'], [4, 'Twisted Fate'], [5, 'Xin Zhao'],
  [7, 'LeBlanc'], [8, 'Vladimir'], [11, 'Master Yi'], [12, 'Alistar'], [14, 'Sion'],
  [16, 'Soraka'], [17, 'Teemo'], [19, 'Warwick'], [21, 'Miss Fortune'], [22, 'Ashe'],
  [24, 'Jax'], [25, 'Morgana'], [26, 'Zilean'], [31, "Cho'Gath"], [32, 'Amumu'],
  [36, 'Dr. Mundo'], [37, 'Sona'], [40, 'Janna'], [44, 'Taric'], [45, 'Veigar'],
  [51, 'Caitlyn'], [53, 'Blitzcrank'], [54, 'Malphite'], [55, 'Katarina'], [59, 'Jarvan IV'],
  [61, 'Orianna'], [62, 'Wukong'], [63, 'Brand'], [64, 'Lee Sin'], [67, 'Vayne'],
  [69, 'Cassiopeia'], [75, 'Nasus'], [81, 'Ezreal'], [82, 'Mordekaiser'], [84, 'Akali'],
  [86, 'Garen'], [89, 'Leona'], [92, 'Riven'], [99, 'Lux'], [103, 'Ahri'],
  [104, 'Graves'], [105, 'Fizz'], [111, 'Nautilus'], [114, 'Fiora'], [117, 'Lulu'],
  [122, 'Darius'], [131, 'Diana'], [134, 'Syndra'], [157, 'Yasuo'], [201, 'Braum'],
  [202, 'Jhin'], [222, 'Jinx'], [236, 'Lucian'], [238, 'Zed'], [245, 'Ekko'],
  [254, 'Vi'], [266, 'Aatrox'], [267, 'Nami'], [350, 'Yuumi'], [412, 'Thresh'],
  [497, 'Rakan'], [498, 'Xayah'], [517, 'Sylas'], [555, 'Pyke'], [875, 'Sett'],
  [887, 'Gwen'], [895, 'Nilah'], [901, 'Smolder'], [902, 'Milio'], [910, 'Hwei'],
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
